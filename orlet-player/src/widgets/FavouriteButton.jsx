import Icon from './Icon.jsx';

// The star that adds an item to the favourites or removes it; its click stays
// with the button (the row or card around it does not open).
export default function FavouriteButton({ on, onClick }) {
  const label = on ? 'Remove from favorites' : 'Add to favorites';
  return (
    <button
      type="button"
      className={on ? 'fav on' : 'fav'}
      aria-label={label}
      title={label}
      aria-pressed={Boolean(on)}
      onClick={(event) => {
        event.stopPropagation();
        onClick?.(event);
      }}
    >
      <Icon name="star" size={18} fill={Boolean(on)} />
    </button>
  );
}
