// The poster grid of films or series (also the favourite ones): windowed, it
// grows by 120 cards as its end comes near.
import { memo, useMemo } from 'react';
import { useWindowedList } from '../navigation/WindowedList.js';
import EmptyState from '../widgets/EmptyState.jsx';
import FavouriteButton from '../widgets/FavouriteButton.jsx';
import PosterCard from './PosterCard.jsx';

const PosterCell = memo(function PosterCell({ item, percentage, initial, selected, favourite, onOpen, onToggleFav }) {
  return (
    <div className={selected ? 'pgrid-cell sel' : 'pgrid-cell'}>
      <PosterCard item={item} percentage={percentage} focusId={`it:${item.id}`} initial={initial} onOpen={onOpen} />
      <FavouriteButton on={favourite} onClick={() => onToggleFav?.(item.id)} />
    </div>
  );
});

const percentOf = (progress, id) => (typeof progress === 'function' ? progress(id) : progress?.[id]);

// `favorites`: the favourite item ids (a list or a set); `progress`: item id → percentage (a
// function or a plain object).
function PosterGrid({ items, favorites, progress, onOpen, onToggleFav, selectedId }) {
  const { visible, endRef, more } = useWindowedList(items);
  const favourites = useMemo(() => (favorites instanceof Set ? favorites : new Set(favorites ?? [])), [favorites]);
  if (!items.length) return <EmptyState title="Nothing here yet" text="Try another group, or check your search." />;
  return (
    <>
      <div className="pgrid">
        {visible.map((item, i) => (
          <PosterCell
            key={item.id}
            item={item}
            percentage={percentOf(progress, item.id)}
            initial={i === 0 && visible[0] === items[0]}
            selected={item.id === selectedId}
            favourite={favourites.has(item.id)}
            onOpen={onOpen}
            onToggleFav={onToggleFav}
          />
        ))}
      </div>
      {more ? <div className="list-more" aria-hidden="true" ref={endRef} /> : null}
    </>
  );
}

export default memo(PosterGrid);
