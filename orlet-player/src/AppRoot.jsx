import LoadingMark from './widgets/LoadingMark.jsx';

// The root component; `environment` carries what the screens take from the
// page's surroundings (see main.jsx). Until sign-in and the screens exist it
// shows the boot view: the loading mark without a percentage.
export default function AppRoot({ environment: _environment }) {
  return (
    <div className="boot">
      <LoadingMark />
    </div>
  );
}
