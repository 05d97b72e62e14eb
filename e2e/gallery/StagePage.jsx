// Buttons at hand-placed positions, one arrangement per case, so that the
// browser tests can check where an arrow key lands on known geometry.
const CASES = {
  // Up prefers the button directly above over a nearer one off to the side.
  column: { F: [300, 400, 100, 60], A: [300, 160, 100, 60], D: [410, 300, 100, 60] },
  // Nothing overlaps: the one inside the 45-degree cone wins over a nearer one outside it.
  cone: { F: [900, 500, 100, 60], C1: [1000, 380, 100, 60], C2: [1100, 430, 100, 60] },
  // Down reaches a button below even when it lies far to the side.
  fallback: { F: [100, 100, 100, 40], T: [700, 180, 100, 40] },
  // Right never lands on a button that lies mostly below.
  sideways: { F: [100, 100, 100, 40], T: [250, 500, 100, 40] },
  // Invisible or skipped buttons in the way are never landed on.
  hidden: {
    F: [100, 100, 100, 40],
    zero: [100, 200, 0, 40, { border: 0 }],
    flat: [100, 230, 100, 0, { border: 0 }],
    invisible: [100, 260, 100, 40, { visibility: 'hidden' }],
    gone: [100, 320, 100, 40, { display: 'none' }],
    skipped: [100, 380, 100, 40, null, { 'data-nav-skip': '' }],
    V: [100, 460, 100, 40],
  },
};

function Box({ name, box }) {
  const [left, top, width, height, style, attributes] = box;
  return (
    <button
      type="button"
      data-case={name}
      style={{ position: 'absolute', left, top, width, height, padding: 0, ...style }}
      {...attributes}
    >
      {width && height ? name : null}
    </button>
  );
}

// The first focus passes over the rail, the notice bar and text fields.
function FirstFocus() {
  return (
    <div style={{ padding: '2rem', display: 'grid', gap: '1rem', maxWidth: '30rem' }}>
      <nav data-nav-group="rail" className="row">
        <button type="button" data-case="rail-a">Rail A</button>
        <button type="button" data-case="rail-b">Rail B</button>
      </nav>
      <div className="notice-bar" data-no-initial-focus="">
        <button type="button" className="link" data-case="notice">
          Notice
        </button>
      </div>
      <input type="search" aria-label="Search" data-case="field" />
      <button type="button" data-case="content">
        Content
      </button>
    </div>
  );
}

export default function StagePage({ name }) {
  if (name === 'first') return <FirstFocus />;
  const boxes = CASES[name] ?? {};
  return (
    <div style={{ position: 'relative', width: '100%', height: '100vh' }}>
      {Object.entries(boxes).map(([key, box]) => (
        <Box key={key} name={key} box={box} />
      ))}
    </div>
  );
}
