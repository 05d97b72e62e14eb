// The poster grid of films or series (also the favourite ones): windowed, it
// grows by 120 cards as its end comes near.
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { useWindowedList } from '../navigation/WindowedList.js';
import EmptyState from '../widgets/EmptyState.jsx';
import FavouriteButton from '../widgets/FavouriteButton.jsx';
import PosterCard from './PosterCard.jsx';

// Cards from the end of the rendered ones at which the grid grows with the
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
  const { visible, endRef, more } = useWindowedList(items, reached.items === items ? reached.index : -1);
  const latest = useRef(null);
  latest.current = { items, shown: visible.length };
  const onReach = useCallback((index) => {
    const { items: list, shown } = latest.current;
    if (shown < list.length && index >= shown - NEAR_END) setReached({ items: list, index });
  }, []);
  const favourites = useMemo(() => (favorites instanceof Set ? favorites : new Set(favorites ?? [])), [favorites]);
  if (!items.length) return <EmptyState title="Nothing here yet" text="Try another group, or check your search." />;
  return (
    <>
      <div className="pgrid">
        {visible.map((item, i) => (
          <PosterCell
            key={item.id}
            item={item}
            index={i}
            percentage={percentOf(progress, item.id)}
            initial={i === 0 && visible[0] === items[0]}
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
