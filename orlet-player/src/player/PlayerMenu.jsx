// The player's settings panel: audio, subtitles (the stream's own or one
// found online), subtitle size, style and timing, online search, picture fit,
// speed and sleep timer, then a note on the picture and its codecs.
import { forwardRef } from 'react';
import { codecNames } from './onlineSubtitles.js';

export function MenuChoices({ title, options, selected, onPick }) {
  return (
    <div className="menu-group" role="radiogroup" aria-label={title}>
      <p className="menu-title">{title}</p>
      <div className="menu-pills">
        {options.map((o) => (
          <button
            key={String(o.value)}
            type="button"
            className={o.value === selected ? 'pill active' : 'pill'}
            role="radio"
            aria-checked={o.value === selected}
            onClick={() => onPick(o.value)}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2];
export const SLEEP_CHOICES = [0, 30, 60, 90];

export const delayText = (d) => (d === 0 ? 'In sync' : `${d > 0 ? '+' : ''}${d.toFixed(1)} s`);

// The sleep option shown as chosen: Off without a deadline, else the length
// within 30 s of the time left (just after choosing it).
export function sleepSelected(deadline, now) {
  if (!deadline) return 0;
  const left = deadline - now;
  return SLEEP_CHOICES.find((m) => m > 0 && Math.abs(m * 60000 - left) <= 30000) ?? null;
}

export const sleepMinutesLeft = (deadline, now) => Math.max(1, Math.round((deadline - now) / 60000));

function OnlineSearch({ m }) {
  const { search, languages, downloading, online, onlineOn, query } = m;
  const language = search ? languages.find((l) => l.code === search.language) : null;
  const languageLabel = language?.label ?? search?.language;
  return (
    <div className="menu-group" role="radiogroup" aria-label="Find subtitles online">
      <p className="menu-title">Find subtitles online</p>
      <div className="menu-pills">
        {languages.map((l) => (
          <button
            key={l.code}
            type="button"
            className={search?.language === l.code ? 'pill active' : 'pill'}
            role="radio"
            aria-checked={search?.language === l.code}
            onClick={() => m.searchOnline(l)}
          >
            {l.label}
          </button>
        ))}
      </div>
      {search && !search.results && !search.error ? <p className="menu-note">Searching…</p> : null}
      {search?.error ? <p className="menu-note error">{search.error}</p> : null}
      {search?.results && search.results.length === 0 ? (
        <p className="menu-note">{`No ${languageLabel} subtitles found for “${query}”.`}</p>
      ) : null}
      {search?.results?.length ? (
        <div className="menu-hits">
          {search.results.slice(0, 8).map((r) => {
            const details = [
              typeof r.downloads === 'number' ? `${r.downloads.toLocaleString()} downloads` : null,
              r.hearingImpaired ? 'for the hard of hearing' : null,
              r.machine ? 'machine translated' : null,
            ].filter(Boolean);
            const active = onlineOn && online?.id === r.id;
            return (
              <button
                key={r.id}
                type="button"
                className={active ? 'menu-hit active' : 'menu-hit'}
                disabled={downloading !== null}
                onClick={() => m.download(r)}
              >
                <span>{r.name || 'Subtitle'}</span>
                <small>{downloading === r.id ? 'Loading…' : details.join(' · ')}</small>
              </button>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

// `m`: everything the panel shows and does (built by the player).
const PlayerMenu = forwardRef(function PlayerMenu({ m }, ref) {
  const streamSubOn = m.subs.selected >= 0;
  const subOn = streamSubOn || m.onlineOn;
  const subtitleOptions = [{ value: -1, label: 'Off' }, ...m.subs.entries.map((e) => ({ value: e.id, label: e.label }))];
  if (m.online) subtitleOptions.push({ value: -2, label: `${m.languageName(m.online.lang) ?? m.online.lang} · online` });
  const noChoices = m.audio.entries.length <= 1 && m.subs.entries.length === 0;
  const size = m.videoSize ? `${m.videoSize.width}×${m.videoSize.height}` : '';
  const note = [size, codecNames(m.codecs)].filter(Boolean).join(' · ');
  const sleepValue = sleepSelected(m.sleepDeadline, m.now);
  return (
    <div className="player-menu" role="dialog" aria-label="Playback settings" ref={ref}>
      {m.audio.entries.length > 1 ? (
        <MenuChoices
          title="Audio"
          options={m.audio.entries.map((e) => ({ value: e.id, label: e.label }))}
          selected={m.audio.selected}
          onPick={m.pickAudio}
        />
      ) : null}
      {m.subs.entries.length > 0 || m.online ? (
        <MenuChoices title="Subtitles" options={subtitleOptions} selected={m.onlineOn ? -2 : m.subs.selected} onPick={m.pickSubtitles} />
      ) : null}
      {subOn ? (
        <>
          <MenuChoices
            title="Subtitle size"
            options={[
              { value: 's', label: 'Small' },
              { value: 'm', label: 'Medium' },
              { value: 'l', label: 'Large' },
            ]}
            selected={m.prefs.subSize}
            onPick={(v) => m.setPref('subSize', v)}
          />
          <MenuChoices
            title="Subtitle style"
            options={[
              { value: 'shadow', label: 'Shadow' },
              { value: 'box', label: 'Box' },
            ]}
            selected={m.prefs.subBg}
            onPick={(v) => m.setPref('subBg', v)}
          />
          {m.converted || m.onlineOn ? (
            <div className="menu-group" role="group" aria-label="Subtitle timing">
              <p className="menu-title">Subtitle timing</p>
              <div className="menu-pills">
                <button type="button" className="pill" onClick={() => m.setDelay(m.delay - 0.5)}>
                  Earlier
                </button>
                <span className="menu-value" aria-live="polite">
                  {delayText(m.delay)}
                </span>
                <button type="button" className="pill" onClick={() => m.setDelay(m.delay + 0.5)}>
                  Later
                </button>
                {m.delay !== 0 ? (
                  <button type="button" className="pill" onClick={() => m.setDelay(0)}>
                    Reset
                  </button>
                ) : null}
              </div>
            </div>
          ) : null}
        </>
      ) : null}
      {m.onlineHelper ? <OnlineSearch m={m} /> : null}
      <MenuChoices
        title="Picture"
        options={[
          { value: 'contain', label: 'Fit' },
          { value: 'cover', label: 'Fill' },
          { value: 'fill', label: 'Stretch' },
        ]}
        selected={m.prefs.fit}
        onPick={(v) => m.setPref('fit', v)}
      />
      {!m.live ? (
        <MenuChoices
          title="Speed"
          options={SPEEDS.map((v) => ({ value: v, label: v === 1 ? 'Normal' : `${v}×` }))}
          selected={m.rate}
          onPick={m.setRate}
        />
      ) : null}
      <MenuChoices
        title={m.sleepDeadline ? `Sleep timer · ${sleepMinutesLeft(m.sleepDeadline, m.now)} min left` : 'Sleep timer'}
        options={SLEEP_CHOICES.map((v) => ({ value: v, label: v === 0 ? 'Off' : `${v} min` }))}
        selected={sleepValue}
        onPick={m.setSleep}
      />
      {noChoices ? (
        <p className="menu-note">
          {m.onlineHelper
            ? 'This video has no other languages or subtitles of its own.'
            : `No audio or subtitle choices for this ${m.live ? 'channel' : 'video'}.`}
        </p>
      ) : null}
      {note ? <p className="menu-note">{note}</p> : null}
    </div>
  );
});

export default PlayerMenu;
