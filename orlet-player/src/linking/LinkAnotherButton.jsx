import { focusNearWhenLost, pressedPlace } from '../navigation/SpatialNavigator.js';

// "Link another browser": the button goes with the new code, so the focus is
// kept near where it was.
export default function LinkAnotherButton({ again }) {
  return (
    <button
      type="button"
      className="small-btn"
      onClick={(event) => {
        const place = pressedPlace(event.currentTarget);
        again();
        focusNearWhenLost(place);
      }}
    >
      Link another browser
    </button>
  );
}
