import logoSvg from './logo.svg?raw';

export const LOGO_ADDRESS = 'data:image/svg+xml,' + encodeURIComponent(logoSvg);

export default function LogoMark({ size = 32 }) {
  return <img className="logo-mark" src={LOGO_ADDRESS} width={size} height={size} alt="" aria-hidden="true" />;
}
