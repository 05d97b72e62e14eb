// Films or series: the group rail (pills on narrow windows), the poster grid
// and the detail pane of the chosen title. The first press on a poster shows
// it in the pane, the second opens its page; a tap on a touch screen opens
// it at once.
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { PaneFavourite } from '../live/ChannelDetail.jsx';
import GroupPills from '../live/GroupPills.jsx';
import GroupRail from '../live/GroupRail.jsx';
import { pictureBackground } from '../widgets/artwork.js';
import Icon from '../widgets/Icon.jsx';
import ProgressBar from '../widgets/ProgressBar.jsx';
import PosterGrid from './PosterGrid.jsx';
import { titleFacts } from './titleFacts.js';

const KIND = {
  movie: { allLabel: 'All movies', allIcon: 'film', unit: 'titles', label: 'Movie' },
  series: { allLabel: 'All series', allIcon: 'series', unit: 'shows', label: 'Series' },
};

const coarsePointer = () => globalThis.matchMedia?.('(pointer: coarse)').matches ?? false;

export const TitleDetail = memo(function TitleDetail({ item, percentage, favourite, onPlay, onOpen, onToggleFav }) {
  const t = titleFacts(item);
  const series = item.type === 'series';
  const play = series ? 'Episodes' : percentage > 0 ? 'Resume' : 'Play';
  return (
    <section className="lv-detail np vv-detail" aria-label={`${t.title} details`}>
      <div
        className={item.logo ? 'np-art poster' : 'np-art'}
        style={pictureBackground(item.logo, item.name)}
        aria-hidden="true"
      />
      <div className="np-body">
        <div className="np-lbl">{series ? 'Series' : 'Movie'}</div>
        <div className="np-title" dir="auto">
          {t.title}
        </div>
        {t.year || t.rating || t.chips.length ? (
          <div className="vv-meta">
            {t.year ? <span>{t.year}</span> : null}
            {t.rating ? <span>★ {t.rating}</span> : null}
            {t.chips.map((c) => (
              <span key={c.className} className={c.className}>
                {c.text}
              </span>
            ))}
          </div>
        ) : null}
        {series && item.plot ? (
          <p className="np-desc" dir="auto">
            {item.plot}
          </p>
        ) : null}
        {percentage > 0 ? (
          <>
            <ProgressBar pct={percentage} />
            <div className="np-times">{percentage}% watched</div>
          </>
        ) : null}
      </div>
      <div className="np-actions">
        <button
          type="button"
          className="round np-play"
          aria-label={play}
          title={play}
          onClick={() => (series ? onOpen?.(item) : onPlay?.(item))}
        >
          <Icon name="play" size={18} fill />
        </button>
        <PaneFavourite on={favourite} onClick={() => onToggleFav?.(item.id)} />
        <button
          type="button"
          className="round"
          aria-label="Details"
          title={series ? 'Seasons and episodes' : 'Details'}
          onClick={() => onOpen?.(item)}
        >
          <Icon name={series ? 'series' : 'next'} size={17} />
        </button>
      </div>
    </section>
  );
});

// `progress(id)` gives an item's watched percentage, or nothing.
export default function CatalogueScreen({
  kind,
  categories,
  category = 'all',
  items,
  favorites,
  progress,
  onCategory,
  onToggleFav,
  onOpen,
  onPlay,
}) {
  const labels = KIND[kind] ?? KIND.movie;
  const list = items ?? [];
  const [chosenId, setChosenId] = useState(null);
  const shown = useMemo(() => list.find((it) => it.id === chosenId) ?? list[0], [list, chosenId]);
  const favourites = useMemo(() => new Set(favorites ?? []), [favorites]);
  const percentOf = typeof progress === 'function' ? progress : (id) => progress?.[id];

  const latest = useRef({});
  latest.current = { shownId: shown?.id, onOpen };
  const choose = useCallback((item) => {
    if (item.id === latest.current.shownId || coarsePointer()) latest.current.onOpen?.(item);
    else setChosenId(item.id);
  }, []);

  return (
    <div className="vv">
      <GroupRail
        groups={categories}
        total={category === 'all' ? list.length : undefined}
        value={category}
        onChange={onCategory}
        allLabel={labels.allLabel}
        allIcon={labels.allIcon}
        unit={labels.unit}
      />
      <div className="vv-pills">
        <GroupPills categories={categories} value={category} onChange={onCategory} />
      </div>
      <div className="vv-grid">
        <PosterGrid
          items={list}
          favorites={favourites}
          progress={progress}
          onOpen={choose}
          onToggleFav={onToggleFav}
          selectedId={shown?.id}
        />
      </div>
      {shown ? (
        <TitleDetail
          item={shown}
          percentage={percentOf(shown.id)}
          favourite={favourites.has(shown.id)}
          onPlay={onPlay}
          onOpen={onOpen}
          onToggleFav={onToggleFav}
        />
      ) : null}
    </div>
  );
}
