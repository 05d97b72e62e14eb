// Where a candidate lies relative to the focused element, seen along one
// arrow direction, and which candidate an arrow key should reach. Pure
// arithmetic over rectangles ({left, top, right, bottom}) so that it can be
// checked without a layout engine.

export const DIRECTIONS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];

const centreX = (r) => (r.left + r.right) / 2;
const centreY = (r) => (r.top + r.bottom) / 2;

// forward: the gap ahead (negative when the two overlap along the travel);
// cross: the gap on the other axis (negative when they overlap on it);
// centerFwd: how far the candidate's centre lies ahead; side: how far its
// centre lies off the line of travel.
export function candidateGeometry(direction, from, to) {
  switch (direction) {
    case 'ArrowRight':
    case 'ArrowLeft': {
      const right = direction === 'ArrowRight';
      return {
        forward: right ? to.left - from.right : from.left - to.right,
        cross: Math.max(from.top, to.top) - Math.min(from.bottom, to.bottom),
        centerFwd: right ? centreX(to) - centreX(from) : centreX(from) - centreX(to),
        side: Math.abs(centreY(to) - centreY(from)),
      };
    }
    case 'ArrowDown':
    case 'ArrowUp': {
      const down = direction === 'ArrowDown';
      return {
        forward: down ? to.top - from.bottom : from.top - to.bottom,
        cross: Math.max(from.left, to.left) - Math.min(from.right, to.right),
        centerFwd: down ? centreY(to) - centreY(from) : centreY(from) - centreY(to),
        side: Math.abs(centreX(to) - centreX(from)),
      };
    }
    default:
      return null;
  }
}

// The score of a candidate in one pass, or null when the pass skips it.
// Pass 1 keeps candidates aligned with the focus (overlapping on the other
// axis, or at most 4 px off), pass 2 those inside the 45-degree cone, pass 3
// anything ahead.
export function passScore(pass, g) {
  if (g.centerFwd <= 1) return null;
  const f = Math.max(0, g.forward);
  if (pass === 1) return g.cross > 4 ? null : f + 0.3 * g.side;
  if (pass === 2) return g.side > Math.max(g.centerFwd, 1) ? null : f + 2 * g.side;
  return g.forward < -2 ? null : 4 * f + 0.5 * g.side;
}

// Up and down fall back to anything ahead; left and right do not, so that a
// sideways key never jumps to another row of a list.
export function passesFor(direction) {
  return direction === 'ArrowUp' || direction === 'ArrowDown' ? [1, 2, 3] : [1, 2];
}

// The index of the best of `rects` in `direction` from `from`, or -1. The
// lowest score of the first pass that finds anything wins; ties go to the
// earlier rectangle (document order). `usable(i)`, when given, is asked only
// of a candidate that would be the best so far (a costly check, such as the
// element's computed style, is then made for few of them); a candidate it
// refuses counts as absent.
export function bestInDirection(direction, from, rects, usable) {
  return bestChoice(direction, from, rects, usable).index;
}

// The same choice with the pass that made it and its score (index -1: none).
export function bestChoice(direction, from, rects, usable) {
  for (const pass of passesFor(direction)) {
    let best = -1;
    let bestScore = Infinity;
    for (let i = 0; i < rects.length; i++) {
      const score = passScore(pass, candidateGeometry(direction, from, rects[i]));
      if (score !== null && score < bestScore && (!usable || usable(i))) {
        best = i;
        bestScore = score;
      }
    }
    if (best >= 0) return { index: best, pass, score: bestScore };
  }
  return { index: -1, pass: 0, score: Infinity };
}
