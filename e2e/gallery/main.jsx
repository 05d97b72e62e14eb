// A test page of the interface's pieces with the real style sheet: the
// widgets, a long windowed channel list, a poster grid and hand-placed
// buttons for the arrow-key tests. Not part of the product bundle.
//
//   ?page=widgets|list|grid|stage|player  &rows=N  &posters=N  &case=NAME
//   &part=menu|loader|error|idle (player)
//   &tv=1 (root class tv)  &images=HOST:PORT (image service of the pictures)
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../orlet-player/src/styles/index.css';
import { isBackKey, restoreFocus, startSpatialNavigation } from '../../orlet-player/src/navigation/SpatialNavigator.js';
import { setImageServiceHost } from '../../orlet-player/src/widgets/artwork.js';
import { ChannelListPage, PosterGridPage } from './lists.jsx';
import PlayerPage from './PlayerPage.jsx';
import StagePage from './StagePage.jsx';
import WidgetsPage from './WidgetsPage.jsx';

const params = new URLSearchParams(location.search);
const images = params.get('images');
if (images) setImageServiceHost(images);
if (params.get('tv') === '1') document.documentElement.classList.add('tv');

// What the tests read and drive besides the document itself.
window.__gallery = { backPresses: 0 };

function Dialog({ own, onClose }) {
  return (
    <div className="modal-backdrop">
      <div
        className="card glass"
        role="dialog"
        aria-modal="true"
        aria-label="Sign out"
        data-own-keys={own ? '' : undefined}
      >
        <h2>Sign out of this device?</h2>
        <p className="muted">Your playlists stay on your other devices.</p>
        <div className="row end" style={{ marginTop: '1.4rem' }}>
          <button type="button" className="btn ghost" data-case="m-cancel" autoFocus onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn primary" data-case="m-ok" onClick={onClose}>
            Sign out
          </button>
        </div>
        <div className="row end" style={{ marginTop: '.8rem' }}>
          <button type="button" className="btn small" data-case="m-more">
            More
          </button>
        </div>
      </div>
    </div>
  );
}

function Gallery() {
  const [dialog, setDialog] = useState(null);
  useEffect(() => {
    const stop = startSpatialNavigation();
    // Stands in for the app shell's back handling, which listens after the
    // navigator: it must not see a back key that left a text field.
    const onKey = (e) => {
      if (isBackKey(e)) window.__gallery.backPresses++;
      window.__gallery.lastKey = { key: e.key, prevented: e.defaultPrevented };
    };
    window.addEventListener('keydown', onKey);
    window.__gallery.openDialog = (kind) => setDialog(kind);
    restoreFocus();
    window.__gallery.ready = true;
    return () => {
      stop();
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  const page = params.get('page') ?? 'widgets';
  let content;
  if (page === 'list') content = <ChannelListPage rows={Number(params.get('rows') ?? 1000)} />;
  else if (page === 'grid') content = <PosterGridPage posters={Number(params.get('posters') ?? 1000)} />;
  else if (page === 'stage') content = <StagePage name={params.get('case')} />;
  else if (page === 'player') content = <PlayerPage part={params.get('part')} />;
  else content = <WidgetsPage images={images} />;
  return (
    <>
      {content}
      {dialog ? <Dialog own={dialog === 'own'} onClose={() => setDialog(null)} /> : null}
    </>
  );
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
