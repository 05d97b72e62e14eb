import { countryOf, flagImage } from './countryFlags.js';
import Icon from './Icon.jsx';

// The flag of the country a channel group names, or an icon in its place.
export default function CountryFlag({ name, prefix, icon = 'tv' }) {
  const code = countryOf(name, prefix);
  const flag = code ? flagImage(code) : null;
  if (flag) {
    return (
      <span className="lv-flag has-flag" aria-hidden="true">
        <img src={flag} alt="" />
      </span>
    );
  }
  return (
    <span className="lv-flag none" aria-hidden="true">
      <Icon name={icon} size={15} />
    </span>
  );
}
