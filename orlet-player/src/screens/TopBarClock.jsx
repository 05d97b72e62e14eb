import { useEffect, useState } from 'react';
import { formatClock } from '../widgets/artwork.js';

export const CLOCK_EVERY = 30000;

// The time of day in the top bar of every section but home.
export default function TopBarClock() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_EVERY);
    return () => clearInterval(timer);
  }, []);
  return <span className="tb-clock">{formatClock(now)}</span>;
}
