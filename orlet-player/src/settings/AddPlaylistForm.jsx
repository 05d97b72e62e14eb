import { useEffect, useRef, useState } from 'react';
import { useActionRunner } from '../linking/useActionRunner.js';
import { hasText, useRequiredFields } from '../widgets/useRequiredFields.jsx';
import { LOAD_FAILED, makeFileSource, makeSource, readPlaylistText } from './playlistForm.js';

const PRODUCT = 'Quorvellan';
// What each tab needs before the shell is asked: [field, message].
const REQUIRED = {
  xtream: [
    ['server', 'Enter the server address.'],
    ['username', 'Enter the username.'],
    ['password', 'Enter the password.'],
  ],
  m3u: [['url', 'Enter the playlist link.']],
  file: [],
};

const TABS = [
  ['xtream', 'Xtream Codes'],
  ['m3u', 'M3U link'],
  ['file', 'M3U file'],
];

// OK (Enter) on the file field opens the file chooser, as Space does.
const openOnOk = (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  event.currentTarget.click();
};

// Makes a playlist from an Xtream Codes account, an M3U link or an M3U file
// and hands it to the shell, which loads it once before it is saved. Every
// field keeps its text across the tabs; only the current tab's are used.
export default function AddPlaylistForm({ onAdd, onCancel }) {
  const [tab, setTab] = useState('xtream');
  const [fields, setFields] = useState({ name: '', server: '', username: '', password: '', url: '', guide: '' });
  const [file, setFile] = useState(undefined);
  const { busy, error, run, setError } = useActionRunner();
  const required = useRequiredFields();
  const message = useRef(null);
  const buttons = useRef(null);

  // A message, or "Loading…", below the window's edge would make Enter seem
  // to do nothing: the window scrolls just far enough to show the message
  // and the buttons, and not at all where they are in sight.
  useEffect(() => {
    if (!error && !busy) return;
    const row = buttons.current?.getBoundingClientRect();
    if (!row) return;
    const top = (message.current ?? buttons.current).getBoundingClientRect().top;
    const room = 16;
    const below = row.bottom + room - window.innerHeight;
    if (below > 0) window.scrollBy(0, Math.min(below, Math.max(0, top - room)));
  }, [error, busy]);

  const field = (name) => ({
    value: fields[name],
    onChange: (e) => {
      const value = e.target.value;
      setFields((f) => ({ ...f, [name]: value }));
      required.clear(name);
    },
  });
  // The password is kept as typed, so blanks alone count as one.
  const filled = (name) => (name === 'password' ? fields.password !== '' : hasText(fields[name]));

  // The shell's add step loads the playlist before it is saved; a failure
  // leaves the fields as they are for another try.
  const submit = (event) => {
    event.preventDefault();
    if (!required.check(REQUIRED[tab].map(([name, message]) => [name, filled(name), message]))) {
      setError(undefined);
      return;
    }
    run(async () => {
      const source =
        tab === 'file' ? makeFileSource(fields, file?.name, await readPlaylistText(file)) : makeSource(tab, fields);
      await onAdd(source);
    }, LOAD_FAILED);
  };

  return (
    <form className="card glass auth-card" onSubmit={submit} noValidate>
      <h2>Add your playlist</h2>
      <p className="muted">
        {PRODUCT} is a player only and includes no channels or videos. Add any playlist you have the right to watch: from your
        TV or IPTV provider, your own media server, or anywhere else.
      </p>
      <div className="pills" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? 'pill active' : 'pill'}
            data-initial-focus={tab === id ? '' : undefined}
            onClick={() => {
              setTab(id);
              // A failure belongs to the tab it was made on.
              setError(undefined);
              required.clear();
            }}
          >
            {label}
          </button>
        ))}
      </div>
      <label>
        Name
        <input type="text" placeholder="My playlist" autoComplete="off" {...field('name')} />
      </label>
      <div hidden={tab !== 'xtream'}>
        <label>
          Server address
          <input
            type="text"
            inputMode="url"
            placeholder="http://example.com:8080"
            required={tab === 'xtream'}
            autoComplete="off"
            autoCapitalize="off"
            spellCheck={false}
            {...field('server')}
            {...required.field('server')}
          />
        </label>
        {required.message('server')}
        <div className="row">
          <label className="grow">
            Username
            <input
              type="text"
              required={tab === 'xtream'}
              autoComplete="off"
              autoCapitalize="off"
              spellCheck={false}
              {...field('username')}
              {...required.field('username')}
            />
          </label>
          <label className="grow">
            Password
            <input
              type="password"
              required={tab === 'xtream'}
              autoComplete="off"
              {...field('password')}
              {...required.field('password')}
            />
          </label>
        </div>
        {required.message('username')}
        {required.message('password')}
      </div>
      <div hidden={tab !== 'm3u'}>
        <label>
          Playlist link (M3U)
          <input
            type="text"
            inputMode="url"
            placeholder="https://…/playlist.m3u"
            required={tab === 'm3u'}
            autoComplete="off"
            autoCapitalize="off"
            spellCheck={false}
            {...field('url')}
            {...required.field('url')}
          />
        </label>
        {required.message('url')}
      </div>
      <div hidden={tab !== 'file'}>
        <label>
          Playlist file
          <input
            type="file"
            accept=".m3u,.m3u8,audio/x-mpegurl"
            onChange={(e) => setFile(e.target.files?.[0])}
            onKeyDown={openOnOk}
          />
        </label>
      </div>
      <div hidden={tab === 'xtream'}>
        <label>
          TV guide link (XMLTV, optional)
          <input
            type="text"
            inputMode="url"
            placeholder="https://…/guide.xml"
            autoComplete="off"
            autoCapitalize="off"
            spellCheck={false}
            {...field('guide')}
          />
        </label>
      </div>
      {error ? (
        <p className="error" ref={message}>
          {error}
        </p>
      ) : null}
      <div className="row end" ref={buttons}>
        {onCancel ? (
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Loading…' : 'Add playlist'}
        </button>
      </div>
    </form>
  );
}
