// Television browsers get the large-type layouts; the test runs once per load.
export const TELEVISION_AGENT = /SMART-TV|SmartTV|Tizen|Web0S|webOS|AFT[A-Z]|Android ?TV|BRAVIA|CrKey|HbbTV/i;

export function isTelevisionAgent(userAgent) {
  return TELEVISION_AGENT.test(String(userAgent ?? ''));
}

export function applyTelevisionMode(userAgent, rootElement) {
  if (isTelevisionAgent(userAgent)) rootElement.classList.add('tv');
}
