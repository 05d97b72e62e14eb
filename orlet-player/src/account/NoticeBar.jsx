// The newest announcement for this platform, at the top of the signed-in
// page. Provider and server texts are rendered as text only.
import { useEffect, useState } from 'react';
import { noticeLink, noticeLinkText } from './notices.js';

export const NOTICE_POLL = 15 * 60 * 1000;

const televisionMode = () => globalThis.document?.documentElement?.classList.contains('tv') ?? false;

export default function NoticeBar({ account, pollEvery = NOTICE_POLL }) {
  const [notice, setNotice] = useState(undefined);

  useEffect(() => {
    let live = true;
    const ask = () => {
      if (globalThis.document?.visibilityState === 'hidden') return;
      account.notice().then(
        (n) => live && setNotice(n ?? undefined),
        () => live && setNotice(undefined),
      );
    };
    ask();
    const timer = setInterval(ask, pollEvery);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [account, pollEvery]);

  if (!notice) return null;
  const link = noticeLink(notice.link);
  const close = () => {
    account.closeNotice(notice.id);
    setNotice(undefined);
  };
  return (
    <div className="notice-bar" role="status" data-no-initial-focus="">
      <span className="notice-dot" aria-hidden="true" />
      <p>
        {String(notice.message ?? '')}
        {link ? ' ' : null}
        {link && televisionMode() ? <b className="notice-link">{noticeLinkText(link)}</b> : null}
        {link && !televisionMode() ? (
          <a className="notice-link" href={link} target="_blank" rel="noreferrer" tabIndex={-1}>
            {noticeLinkText(link)}
          </a>
        ) : null}
      </p>
      <button type="button" className="small-btn" onClick={close}>
        Close
      </button>
    </div>
  );
}
