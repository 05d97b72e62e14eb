import { useEffect } from 'react';
import { startSpatialNavigation } from './navigation/SpatialNavigator.js';
import LoadingMark from './widgets/LoadingMark.jsx';

// The root component; `environment` carries what the screens take from the
// page's surroundings (see main.jsx). Until sign-in and the screens exist it
// shows the boot view: the loading mark without a percentage.
export default function AppRoot({ environment: _environment }) {
  // Arrow keys, OK and back drive every screen; installed once for the page.
  useEffect(() => startSpatialNavigation(), []);
  return (
    <div className="boot">
      <LoadingMark />
    </div>
  );
}
