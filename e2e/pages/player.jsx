// The player in the page, opened with a play request as the app shell opens
// it: the real PlayerScreen with its engines, the page's helper client, and,
// once signed in, the real account service for online subtitles and the
// real user-data hook that files progress reports and pushes them.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { backendConfig } from '../../orlet-player/src/account/backendConfig.js';
import { makeAccountService } from '../../orlet-player/src/account/pageAccount.js';
import { startSpatialNavigation } from '../../orlet-player/src/navigation/SpatialNavigator.js';
import PlayerScreen from '../../orlet-player/src/player/PlayerScreen.jsx';
import PlayerErrorBoundary from '../../orlet-player/src/shell/PlayerErrorBoundary.jsx';
import { helperUrls } from '../../orlet-player/src/player/helperUrls.js';
import { applyTelevisionMode } from '../../orlet-player/src/televisionMode.js';
import { makeOnlineSubtitles } from '../../orlet-player/src/player/onlineSubtitles.js';
import { makeKeyValueStore } from '../../orlet-player/src/storage/keyValueStore.js';
import { useUserData } from '../../orlet-player/src/userdata/useUserData.js';
import Hls from 'hls.js';
import { warmUpHls } from '../../orlet-player/src/player/mediaWarmUp.js';
import { hlsSettings } from '../../orlet-player/src/player/playbackSession.js';

const store = makeKeyValueStore();
// A television's large type, as the product's main script gives it.
applyTelevisionMode(navigator.userAgent, document.documentElement);

function SignedStage(props) {
  const data = useUserData(props.account, props.userId, store);
  return <Stage {...props} data={data} />;
}

// Thrown while rendering inside the player, as a fault in the player would.
function Fault() {
  throw new Error('a fault in the player');
}

// A screen under the player, as the shell's are, with the page's own arrow
// navigation: the player's crash card must keep its keys from it.
function ScreenUnder() {
  return (
    <div className="e2e-under">
      <button type="button">Under one</button>
      <button type="button">Under two</button>
    </div>
  );
}

function Stage({ request, account, data, expose }) {
  const [open, setOpen] = useState(true);
  const [faulty, setFaulty] = useState(Boolean(request.faulty));
  useEffect(() => {
    data?.setPlayerOpen(open);
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  expose({ data, close: () => setOpen(false), crash: () => setFaulty(true) });
  if (!open) return <p className="e2e-closed">closed</p>;
  const onProgress = (position, duration) => {
    window.playerTest.progress.push({ position, duration });
    if (data && request.progressKey) {
      data.update((r) => ({
        ...r,
        progress: { ...r.progress, [request.progressKey]: { position, duration, updated: Date.now(), name: request.title } },
      }));
    }
  };
  const online = account && !request.live ? makeOnlineSubtitles(account, request.title, request.tmdb) : undefined;
  const close = () => {
    window.playerTest.closes += 1;
    setOpen(false);
  };
  return (
    <>
      {request.under ? <ScreenUnder /> : null}
      <PlayerErrorBoundary onClose={close}>
        <PlayerScreen
          url={request.url}
          title={request.label ?? request.title}
          subtitle={request.subtitle}
          art={request.art}
          live={Boolean(request.live)}
          startAt={request.startAt}
          nowNext={request.nowNext}
          online={online}
          onProgress={onProgress}
          onClose={close}
          onPrev={request.zap ? () => window.playerTest.zaps.push(-1) : undefined}
          onNext={request.zap ? () => window.playerTest.zaps.push(1) : undefined}
        />
        {faulty ? <Fault /> : null}
      </PlayerErrorBoundary>
    </>
  );
}

window.playerTest = {
  progress: [],
  zaps: [],
  closes: 0,
  helperUrls,
  signIn(url, anonKey) {
    this.account = makeAccountService(window, { ...backendConfig, url, anonKey });
    return this.account.startDevice().then(async () => {
      await this.account.registerDevice();
      this.userId = (await this.account.session()).userId;
      return this.userId;
    });
  },
  setMaxConnections(n) {
    helperUrls.setMaxConnections(n);
  },
  open(request) {
    if (request.under && !this.navigation) this.navigation = startSpatialNavigation();
    if (!this.root) {
      const host = document.createElement('div');
      document.body.append(host);
      this.root = createRoot(host);
    }
    const props = { request, account: this.account, userId: this.userId, expose: (s) => (this.stage = s) };
    this.root.render(this.userId ? <SignedStage {...props} /> : <Stage {...props} data={null} />);
  },
  unmount() {
    this.root?.unmount();
    this.root = null;
  },
  video: () => document.querySelector('.player video'),
  // The page's media warm-up with this bundle's own hls.js (a page loaded
  // beside the app has its own copy of the code, which the app's warm-up
  // leaves cold). Resolves with whether the clip played.
  warmUp: () => warmUpHls(window, Hls, hlsSettings(true)),
};
