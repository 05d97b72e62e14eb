import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { pageGlobals } from './pageGlobals.js';
import { applyTelevisionMode } from './televisionMode.js';
import { createGuideWorker, createLibraryWorker } from './catalogue/workerFiles.js';
import { flagImage } from './widgets/flagImages.js';
import AppRoot from './AppRoot.jsx';
import Hls from 'hls.js';
import { scheduleMediaWarmUp } from './player/mediaWarmUp.js';
import { hlsSettings } from './player/playbackSession.js';

// What the screens take from the page's surroundings: the shell's globals,
// the two workers and the flag images.
const environment = { globals: pageGlobals, createLibraryWorker, createGuideWorker, flagImage };

applyTelevisionMode(navigator.userAgent, document.documentElement);

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppRoot environment={environment} />
  </StrictMode>,
);

// Once the first screen has settled, the media framework and hls.js get
// ready for the first play (while the user looks around).
scheduleMediaWarmUp(window, { hls: Hls, hlsSettings: hlsSettings(true) });
