// The time of day in the top bar of every section but home.
import { formatClock } from '../widgets/artwork.js';
import { useNow } from './useNow.js';

export default function TopBarClock() {
  const now = useNow(30000);
  return <span className="tb-clock">{formatClock(now)}</span>;
}
