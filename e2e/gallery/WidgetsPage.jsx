// Every shared widget and component class on one page.
import { useMemo } from 'react';
import { ICON_PATHS } from '../../orlet-player/src/widgets/icons.js';
import { pictureBackground } from '../../orlet-player/src/widgets/artwork.js';
import { useShelfScroller } from '../../orlet-player/src/widgets/ShelfScroller.js';
import CountryFlag from '../../orlet-player/src/widgets/CountryFlag.jsx';
import EmptyState from '../../orlet-player/src/widgets/EmptyState.jsx';
import FavouriteButton from '../../orlet-player/src/widgets/FavouriteButton.jsx';
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import LoadingMark from '../../orlet-player/src/widgets/LoadingMark.jsx';
import ProgressBar from '../../orlet-player/src/widgets/ProgressBar.jsx';
import Thumbnail from '../../orlet-player/src/widgets/Thumbnail.jsx';
import Wordmark from '../../orlet-player/src/widgets/Wordmark.jsx';
import { PosterCard } from './cards.jsx';
import { makeChannels, makePosters } from './data.js';
import Frame from './Frame.jsx';

function Section({ title, children }) {
  return (
    <section className="row-section">
      <div className="row-head">
        <h2 className="row-title">{title}</h2>
      </div>
      {children}
    </section>
  );
}

// The home screen's section cards and clock, as the home screen lays them out.
function Hero({ channels, poster }) {
  const logos = channels.filter((c) => c.logo).concat(channels).slice(0, 4);
  return (
    <div className="hm-hero">
      <div className="hm-cards">
        <button type="button" className="hm-card" data-focus-id="tile:live" data-initial-focus="" aria-label="Live TV, 1,204 channels">
          <div className={`hm-card-logos n${logos.length}`}>
            {logos.map((c) => (
              <div key={c.id} style={pictureBackground(c.logo, c.name)} />
            ))}
          </div>
          <span className="hm-card-meta">
            <Icon name="star" size={12} /> 2 favorites
          </span>
          <span className="hm-card-icon">
            <Icon name="tv" size={26} />
          </span>
          <span className="hm-card-label">Live TV</span>
          <span className="hm-card-sub">1,204 channels</span>
          <span className="hm-card-bar" aria-hidden="true" />
        </button>
        <button type="button" className="hm-card" data-focus-id="tile:movie" aria-label="Movies, 8,311 titles">
          <div className="hm-card-art">
            <Thumbnail item={poster} kind="poster" label={false} />
          </div>
          <span className="hm-card-tag playing">
            <Icon name="play" size={10} fill /> {poster.name}
          </span>
          <span className="hm-card-icon">
            <Icon name="film" size={26} />
          </span>
          <span className="hm-card-label">Movies</span>
          <span className="hm-card-sub">8,311 titles</span>
          <span className="hm-card-bar" aria-hidden="true" />
        </button>
        <button type="button" className="hm-card" data-focus-id="tile:series" aria-label="Series, Loading… 42%">
          <span className="hm-card-icon">
            <Icon name="series" size={26} />
          </span>
          <span className="hm-card-label">Series</span>
          <span className="hm-card-sub">Loading… 42%</span>
          <span className="hm-card-bar" aria-hidden="true" />
        </button>
      </div>
      <div className="hm-clock" aria-label="Current time">
        <div className="hm-clock-time">20:45</div>
        <div className="hm-clock-date">Wednesday 1 Jan</div>
      </div>
    </div>
  );
}

function Shelf({ kind, name, children }) {
  const { ref, canPrev, canNext, scroll } = useShelfScroller();
  const arrow = (dir) => (
    <button
      type="button"
      className={`round hm-arrow ${dir < 0 ? 'prev' : 'next'}`}
      aria-label={dir < 0 ? 'Scroll left' : 'Scroll right'}
      tabIndex={-1}
      data-nav-skip=""
      data-show={(dir < 0 ? canPrev : canNext) ? '' : undefined}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => scroll(dir)}
    >
      <Icon name={dir < 0 ? 'back' : 'next'} size={22} />
    </button>
  );
  return (
    <div
      className={`hm-shelf hm-shelf-${kind}`}
      data-shelf={name}
      data-more={canNext ? '' : undefined}
      data-less={canPrev ? '' : undefined}
    >
      <div className="hm-scroll" ref={ref}>
        {children}
      </div>
      {arrow(-1)}
      {arrow(1)}
    </div>
  );
}

export default function WidgetsPage({ images }) {
  const posters = useMemo(() => makePosters(14), []);
  const channels = useMemo(() => makeChannels(4), []);
  // Pictures of the test provider: a resized picture that does not exist
  // (the original does), and a picture that fails at every size.
  const served = images
    ? [
        { name: 'Harbour Lights', logo: `http://${images}/t/p/w500/good.png`, case: 'resized-fails' },
        { name: 'Broken Signal', logo: `http://${images}/t/p/w500/bad.png`, case: 'all-fail' },
      ]
    : [];
  return (
    <Frame view="home" title="Gallery">
      <div className="home">
        <Hero channels={makeChannels(12)} poster={posters[2]} />
        <section className="hm-section">
          <div className="hm-head">
            <h2 className="hm-title">Continue watching</h2>
          </div>
          <Shelf kind="resume">
            {posters.slice(0, 6).map((p, i) => (
              <button key={p.id} type="button" className="hm-resume" data-focus-id={`cw:${p.id}`}>
                <span className="hm-resume-thumb">
                  <Thumbnail item={p} kind="poster" label={false} />
                </span>
                <span className="hm-resume-text">
                  <span className="hm-resume-title">{p.name}</span>
                  <span className="hm-resume-meta">
                    <ProgressBar pct={20 + i * 12} className="hm-resume-bar" />
                    {i % 2 ? `S1 E${i + 1} · ` : ''}
                    {20 + i * 12}% watched
                  </span>
                </span>
              </button>
            ))}
          </Shelf>
        </section>
        <section className="hm-section">
          <div className="hm-head">
            <h2 className="hm-title">Movies</h2>
            <button type="button" className="hm-more">
              See all <Icon name="next" size={16} />
            </button>
          </div>
        </section>
        <Section title="Buttons">
          <div className="row">
            <button type="button" className="btn primary">
              <Icon name="play" size={16} fill /> Play
            </button>
            <button type="button" className="btn ghost on" aria-pressed="true">
              <Icon name="star" size={16} fill /> Favorited
            </button>
            <button type="button" className="btn">
              Plain
            </button>
            <button type="button" className="btn small">
              Small
            </button>
            <button type="button" className="link">
              Link button
            </button>
            <button type="button" className="btn danger">
              <Icon name="trash" size={16} /> Remove
            </button>
            <button type="button" className="btn" disabled>
              Disabled
            </button>
            <button type="button" className="round" aria-label="Search">
              <Icon name="search" size={18} />
            </button>
            <button type="button" className="round on" aria-label="Guide">
              <Icon name="replay" size={17} />
            </button>
            <button type="button" className="round small" aria-label="Close">
              <Icon name="x" size={16} />
            </button>
            <button type="button" className="round big" aria-label="Play">
              <Icon name="play" size={26} fill />
            </button>
            <FavouriteButton on={false} />
            <FavouriteButton on />
            <button type="button" className="avatar" aria-label="Your account">
              Q
            </button>
            <Wordmark size={22} />
          </div>
        </Section>

        <Section title="Pills, tags and chips">
          <div className="pills" role="tablist" aria-label="Seasons">
            {['Season 1', 'Season 2', 'Season 3', 'Specials'].map((s, i) => (
              <button key={s} type="button" role="tab" aria-selected={i === 1} className={i === 1 ? 'pill active' : 'pill'}>
                {i === 3 ? <span className="pill-pre">EN</span> : null}
                {s}
              </button>
            ))}
          </div>
          <div className="row" style={{ marginTop: '1rem' }}>
            <span className="pill-tag">Free</span>
            <span className="pill-tag on">Active</span>
            <span className="tag">New</span>
            <span className="chips">
              <span className="chip">FR</span>
              <span className="chip q">HD</span>
              <span className="chip q uhd">4K</span>
              <span className="chip">EPG</span>
            </span>
            <span className="live-badge">LIVE</span>
            <span className="muted">muted</span>
            <span className="small muted">small</span>
            <span className="success">Saved</span>
            <span className="eyebrow">Movie</span>
          </div>
          <p className="error">The playlist could not be loaded.</p>
        </Section>

        <Section title="Icons">
          <div className="row" data-case="icons">
            {Object.keys(ICON_PATHS).map((name) => (
              <span key={name} className="pill-tag" title={name}>
                <Icon name={name} size={20} fill={name === 'play'} /> {name}
              </span>
            ))}
          </div>
        </Section>

        <Section title="Pictures and generated artwork">
          <div className="row" style={{ alignItems: 'flex-start' }}>
            {channels.map((c) => (
              <Thumbnail key={c.id} item={c} kind="logo" />
            ))}
            <Thumbnail item={{ name: '+++' }} kind="logo" />
            <div style={{ width: '8rem' }}>
              <Thumbnail item={{ name: 'The Long Way Home' }} kind="poster" />
            </div>
            <div style={{ width: '8rem' }}>
              <Thumbnail item={{ name: 'The Long Way Home' }} kind="poster" label={false} />
            </div>
            <div style={{ width: '8rem' }}>
              <Thumbnail item={{ name: '…' }} kind="poster" label={false} />
            </div>
            {served.map((item) => (
              <div key={item.case} style={{ width: '8rem' }} data-case={item.case}>
                <Thumbnail item={item} kind="poster" label={false} />
              </div>
            ))}
            <div
              className="np-art logo"
              data-case="hostile-art"
              style={{ width: '12rem', ...pictureBackground('http://127.0.0.1:9/x.png"); color: red; background: url("http://127.0.0.1:9/y.png', 'Hostile') }}
            />
          </div>
        </Section>

        <Section title="Flags">
          <div className="row" data-case="flags">
            {[
              ['News', 'UK'],
              ['GÉNÉRALISTES', 'FR'],
              ["Chaînes de Côte d'Ivoire"],
              ['Deutschland'],
              ['Arabic', 'AR'],
              ['Kids'],
            ].map(([name, prefix]) => (
              <span key={name} className="lv-group" style={{ width: 'auto' }}>
                <CountryFlag name={name} prefix={prefix} />
                <span className="lv-gn">
                  {name}
                  {prefix ? <span className="chip">{prefix}</span> : null}
                </span>
              </span>
            ))}
          </div>
        </Section>

        <Section title="Progress and waiting">
          <div className="row" style={{ alignItems: 'flex-start', gap: '2.5rem' }}>
            <div style={{ width: '12rem', display: 'grid', gap: '.8rem' }}>
              <ProgressBar pct={0} />
              <ProgressBar pct={37} />
              <ProgressBar pct={100} />
              <div className="spinner" />
            </div>
            <LoadingMark />
            <LoadingMark pct={37} label="Loading movies…" />
            <LoadingMark pct={101.6} size={56} />
          </div>
        </Section>

        <Section title="Shelves">
          <Shelf kind="poster" name="long">
            {posters.map((p, i) => (
              <PosterCard key={p.id} item={p} focusId={`home:${p.id}`} initial={i === 0} />
            ))}
          </Shelf>
          <Shelf kind="chip" name="short">
            {channels.slice(0, 2).map((c) => (
              <button key={c.id} type="button" className="hm-fav" data-focus-id={`fav:${c.id}`}>
                <Thumbnail item={c} kind="logo" />
                <span className="hm-fav-name">{c.name}</span>
              </button>
            ))}
          </Shelf>
        </Section>

        <Section title="Lists, fields and empty states">
          <div className="row" style={{ alignItems: 'flex-start', gap: '1.6rem' }}>
            <ul className="list glass" style={{ borderRadius: 'var(--r)', flex: '1 1 18rem' }}>
              {['Living room TV', 'Phone', 'Laptop'].map((d, i) => (
                <li key={d}>
                  <button type="button" className="list-item">
                    <Icon name="device" />
                    <span className="grow">
                      {d}
                      <span className="small muted">{i === 0 ? 'This device' : 'Seen yesterday'}</span>
                    </span>
                    <Icon name="next" size={16} />
                  </button>
                </li>
              ))}
            </ul>
            <form className="card glass" style={{ flex: '1 1 18rem' }} onSubmit={(e) => e.preventDefault()}>
              <label>
                Server address
                <input type="url" placeholder="http://127.0.0.1:8080" data-case="field-url" />
              </label>
              <label>
                Kind
                <select data-case="field-select" defaultValue="xtream">
                  <option value="xtream">Xtream Codes</option>
                  <option value="m3u">M3U address</option>
                  <option value="file">M3U file</option>
                </select>
              </label>
              <label>
                Volume
                <input type="range" min="0" max="100" defaultValue="40" data-case="field-range" />
              </label>
            </form>
            <div className="card glass" style={{ flex: '1 1 18rem' }}>
              <EmptyState title="No favorites yet" text="Use the star on any channel, movie or series to find it here.">
                <button type="button" className="btn primary">
                  Try again
                </button>
              </EmptyState>
            </div>
          </div>
        </Section>
      </div>
    </Frame>
  );
}
