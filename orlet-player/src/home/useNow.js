// The current time in milliseconds, refreshed every `period` while the
// component lives (clocks, programme progress).
import { useEffect, useState } from 'react';

export function useNow(period = 30000) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), period);
    return () => clearInterval(timer);
  }, [period]);
  return now;
}
