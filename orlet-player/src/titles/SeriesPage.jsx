// A series' page: facts and plot, a play button that resumes the last
// episode watched or offers the next one, the seasons and the episodes of
// the chosen season, loaded from the provider each time the page opens.
import { useEffect, useMemo, useRef, useState } from 'react';
import Icon from '../widgets/Icon.jsx';
import ProgressBar from '../widgets/ProgressBar.jsx';
import Thumbnail from '../widgets/Thumbnail.jsx';
import DetailPage, { DetailHeading } from './DetailPage.jsx';
import { FavouriteGhost } from './MoviePage.jsx';
import { resumeTarget, seasonsOf, titleFacts } from './titleFacts.js';
import { placeFocus } from '../navigation/SpatialNavigator.js';

export const NEEDS_XTREAM = 'Series need an Xtream Codes login.';

// `episodeProgress(episode)` gives {pct, updated} or nothing.
export default function SeriesPage({ series, xtream, favourite, onBack, onPlay, onToggleFav, episodeProgress, warmVideo }) {
  const facts = titleFacts(series);
  const [episodes, setEpisodes] = useState(null);
  const [error, setError] = useState(null);
  const [season, setSeason] = useState(null);
  const primary = useRef(null);
  const back = useRef(null);

  // Until the episodes are here the play button is disabled: the focus waits
  // on the back button, and moves to play once there is something to play.
  useEffect(() => {
    if (back.current) placeFocus(back.current, { scroll: true });
  }, [series.id]);

  useEffect(() => {
    setEpisodes(null);
    setError(null);
    if (!xtream) {
      setError(NEEDS_XTREAM);
      return undefined;
    }
    let current = true;
    xtream.episodes(series.seriesId).then(
      (list) => {
        if (!current) return;
        setEpisodes(list);
        setSeason(list[0]?.season ?? null);
      },
      (err) => {
        if (current) setError(err?.message || 'The episodes could not be loaded.');
      },
    );
    return () => {
      current = false;
    };
  }, [series.id, series.seriesId, xtream]);

  // Once the list is shown (the play button enabled), the focus moves to
  // play unless the user has gone elsewhere meanwhile.
  useEffect(() => {
    if (!episodes) return undefined;
    const frame = requestAnimationFrame(() => {
      const active = document.activeElement;
      if (!active || active === document.body || active.closest('.detail-page > .back')) {
        if (primary.current) placeFocus(primary.current, { scroll: true });
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [episodes]);

  const seasons = useMemo(() => seasonsOf(episodes), [episodes]);
  const { target, text } = useMemo(() => resumeTarget(episodes, episodeProgress), [episodes, episodeProgress]);

  useEffect(() => {
    if (!target) return;
    setSeason(target.season);
    if (target.url) warmVideo?.(target.url);
    // A new target only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);

  const shownEpisodes = useMemo(() => (episodes ?? []).filter((e) => e.season === season), [episodes, season]);
  const count = (n) => (episodes && n ? n : '—');

  return (
    <DetailPage
      name={series.name}
      art={series.logo}
      onBack={onBack}
      backRef={back}
      poster={<Thumbnail item={series} kind="poster" />}
    >
      <div className="eyebrow">Series</div>
      <DetailHeading facts={facts} />
      <div className="facts">
        <span>
          Seasons <b>{count(seasons.length)}</b>
        </span>
        <span>
          Episodes <b>{count(episodes?.length)}</b>
        </span>
      </div>
      {series.plot ? (
        <p className="plot" dir="auto">
          {series.plot}
        </p>
      ) : null}
      <div className="row">
        <button
          type="button"
          className="btn primary"
          ref={primary}
          disabled={!target}
          onClick={() => target && onPlay?.(target)}
        >
          <Icon name="play" size={16} fill />
          {text}
        </button>
        <FavouriteGhost on={favourite} onClick={() => onToggleFav?.(series.id)} />
      </div>
      {error ? <p className="error">{error}</p> : null}
      {!episodes && !error ? <p className="muted">Loading episodes…</p> : null}
      {seasons.length ? (
        <div className="pills" role="tablist" aria-label="Seasons">
          {seasons.map((s) => (
            <button
              key={s}
              type="button"
              role="tab"
              aria-selected={s === season}
              className={s === season ? 'pill active' : 'pill'}
              onClick={() => setSeason(s)}
            >
              Season {s}
            </button>
          ))}
        </div>
      ) : null}
      {shownEpisodes.length ? (
        <div className="episodes">
          {shownEpisodes.map((e) => {
            const p = episodeProgress?.(e);
            return (
              <button
                key={e.id}
                type="button"
                className="episode glass"
                data-focus-id={`ep:${e.id}`}
                onClick={() => onPlay?.(e)}
              >
                <span className="ep-num">E{e.episode}</span>
                <span className="ep-title" dir="auto">
                  {e.title}
                </span>
                {p ? <ProgressBar pct={p.pct ?? 0} /> : <span />}
                <Icon name="play" size={16} fill />
              </button>
            );
          })}
        </div>
      ) : null}
    </DetailPage>
  );
}
