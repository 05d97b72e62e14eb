// A horizontal shelf of the home screen with its heading; its arrows scroll
// it with the mouse and stay out of the keyboard's way.
import { useShelfScroller } from '../widgets/ShelfScroller.js';
import Icon from '../widgets/Icon.jsx';

export function ShelfHead({ title, onMore }) {
  return (
    <div className="hm-head">
      <h2 className="hm-title">{title}</h2>
      {onMore ? (
        <button type="button" className="btn hm-more" onClick={onMore}>
          See all <Icon name="next" size={16} />
        </button>
      ) : null}
    </div>
  );
}

function Arrow({ direction, show, onScroll }) {
  const prev = direction < 0;
  return (
    <button
      type="button"
      className={prev ? 'round hm-arrow prev' : 'round hm-arrow next'}
      aria-label={prev ? 'Scroll left' : 'Scroll right'}
      tabIndex={-1}
      data-nav-skip=""
      data-show={show ? '' : undefined}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => onScroll(direction)}
    >
      <Icon name={prev ? 'back' : 'next'} size={22} />
    </button>
  );
}

export default function Shelf({ kind, children }) {
  const { ref, canPrev, canNext, scroll } = useShelfScroller();
  return (
    <div
      className={`hm-shelf hm-shelf-${kind}`}
      data-more={canNext ? '' : undefined}
      data-less={canPrev ? '' : undefined}
    >
      <div className="hm-scroll" ref={ref}>
        {children}
      </div>
      <Arrow direction={-1} show={canPrev} onScroll={scroll} />
      <Arrow direction={1} show={canNext} onScroll={scroll} />
    </div>
  );
}
