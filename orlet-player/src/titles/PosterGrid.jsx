// The poster grid of films or series (also the favourite ones): windowed, it
// grows by 120 cards as its end comes near and drops the lines far behind
// the view.
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { useWindowedList } from '../navigation/WindowedList.js';
import EmptyState from '../widgets/EmptyState.jsx';
import FavouriteButton from '../widgets/FavouriteButton.jsx';
import PosterCard from './PosterCard.jsx';

// Cards from an end of the rendered ones at which the window follows the
// keyboard's focus.
const NEAR_END = 30;

const PosterCell = memo(function PosterCell({ item, index, percentage, initial, selected, favourite, onOpen, onToggleFav, onReach }) {
  return (
    <div className={selected ? 'pgrid-cell sel' : 'pgrid-cell'} onFocus={() => onReach(index)}>
      <PosterCard item={item} percentage={percentage} focusId={`it:${item.id}`} initial={initial} onOpen={onOpen} />
      <FavouriteButton on={favourite} onClick={() => onToggleFav?.(item.id)} />
    </div>
  );
});

const percentOf = (progress, id) => (typeof progress === 'function' ? progress(id) : progress?.[id]);

// `favorites`: the favourite item ids (a list or a set); `progress`: item id
// → percentage (a function or a plain object).
function PosterGrid({ items, favorites, progress, onOpen, onToggleFav, selectedId }) {
  // The grid grows as its end marker comes near the view; a held arrow key
  // can outrun that, so a card focused near the end grows it at once (else
  // the next press finds no card below and the focus stops).
  const [reached, setReached] = useState({ items: null, index: -1 });
  const { visible, from, listRef, endRef, more } = useWindowedList(items, reached.items === items ? reached.index : -1, {
    grid: true,
  });
  const latest = useRef(null);
  latest.current = { items, from, to: from + visible.length };
  const onReach = useCallback((index) => {
    const { items: list, from: first, to: end } = latest.current;
    if ((end < list.length && index >= end - NEAR_END) || (first > 0 && index < first + NEAR_END)) setReached({ items: list, index });
  }, []);
  const favourites = useMemo(() => (favorites instanceof Set ? favorites : new Set(favorites ?? [])), [favorites]);
  if (!items.length) return <EmptyState title="Nothing here yet" text="Try another group, or check your search." />;
  return (
    <>
      <div className="pgrid" ref={listRef}>
        {visible.map((item, k) => (
          <PosterCell
            key={item.id}
            item={item}
            index={from + k}
            percentage={percentOf(progress, item.id)}
            initial={from + k === 0}
            selected={item.id === selectedId}
            favourite={favourites.has(item.id)}
            onOpen={onOpen}
            onToggleFav={onToggleFav}
            onReach={onReach}
          />
        ))}
      </div>
      {more ? <div className="list-more" aria-hidden="true" ref={endRef} /> : null}
    </>
  );
}

export default memo(PosterGrid);
