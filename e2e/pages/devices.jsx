// One device in the page: the real account service made by the page's own
// factory (local storage, page globals, user agent), and a small shell that
// holds the user record through the real hook and shows the notice bar.
import { createRoot } from 'react-dom/client';
import NoticeBar from '../../orlet-player/src/account/NoticeBar.jsx';
import { backendConfig } from '../../orlet-player/src/account/backendConfig.js';
import { makeAccountService } from '../../orlet-player/src/account/pageAccount.js';
import { makeKeyValueStore } from '../../orlet-player/src/storage/keyValueStore.js';
import { useUserData } from '../../orlet-player/src/userdata/useUserData.js';
import * as userData from '../../orlet-player/src/userdata/userData.js';

function Shell({ account, userId, store, expose }) {
  const data = useUserData(account, userId, store);
  expose(data);
  return (
    <div className="e2e-shell">
      <NoticeBar account={account} />
      <pre className="e2e-record">{JSON.stringify({ favorites: data.record.favorites, sources: data.record.sources.length })}</pre>
    </div>
  );
}

window.deviceTest = {
  userData,
  init(url, anonKey) {
    this.account = makeAccountService(window, { ...backendConfig, url, anonKey });
    return { name: this.account.cfg.deviceName, platform: this.account.cfg.platform, key: this.account.deviceKey };
  },
  hardwareId() {
    return this.account.cfg.hardwareId();
  },
  mountShell(userId) {
    const host = document.createElement('div');
    document.body.append(host);
    this.root = createRoot(host);
    this.root.render(<Shell account={this.account} userId={userId} store={makeKeyValueStore()} expose={(d) => (this.data = d)} />);
  },
};
