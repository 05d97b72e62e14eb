import Icon from '../widgets/Icon.jsx';
import { SECTIONS } from './sections.js';

// The navigation rail: one button per section, the shown one current.
export default function Rail({ view, onSection }) {
  return (
    <nav className="rail" aria-label="Main" data-nav-group="rail">
      {SECTIONS.map(({ id, label, icon }) => (
        <button
          key={id}
          type="button"
          className={id === view ? 'rail-item active' : 'rail-item'}
          aria-current={id === view ? 'page' : undefined}
          aria-label={label}
          title={label}
          onClick={() => onSection(id)}
        >
          <Icon name={icon} size={20} />
          <span>{label}</span>
        </button>
      ))}
    </nav>
  );
}
