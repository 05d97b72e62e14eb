// The six sections of the rail, in order: id (also the view's name in the
// state and in class names), label and icon.
export const SECTIONS = [
  { id: 'home', label: 'Home', icon: 'home' },
  { id: 'live', label: 'Live TV', icon: 'tv' },
  { id: 'movie', label: 'Movies', icon: 'film' },
  { id: 'series', label: 'Series', icon: 'series' },
  { id: 'favorites', label: 'Favorites', icon: 'star' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];

export const sectionLabel = (id) => SECTIONS.find((s) => s.id === id)?.label ?? '';
