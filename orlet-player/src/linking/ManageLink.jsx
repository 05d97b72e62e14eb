import { backendConfig, manageLink } from '../account/backendConfig.js';
import { pageGlobals } from '../pageGlobals.js';
import { isTelevision } from './display.js';

// The web-management page's address. A remote control cannot follow links,
// so television mode (and a missing code) shows it as plain bold text. In
// this program the link navigates the window, whose navigation policy hands
// it to the system browser; elsewhere it opens a new tab.
export default function ManageLink({ code }) {
  const address = backendConfig.manageAddress;
  if (isTelevision() || !code) return <b>{address}</b>;
  const inProgram = pageGlobals.helper !== '';
  return (
    <a
      className="manage-link"
      href={manageLink(code)}
      rel="noopener noreferrer"
      target={inProgram ? undefined : '_blank'}
    >
      {address}
    </a>
  );
}
