// usePoll: load a value now and again every interval while the view is shown,
// keeping the last good value and the last error's text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { messageOf } from './api';

export function usePoll<T>(load: () => Promise<T>, intervalMs: number, deps: unknown[] = []) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const loadRef = useRef(load);
  loadRef.current = load;
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = generation.current;
    try {
      const v = await loadRef.current();
      if (mine !== generation.current) return;
      setValue(v);
      setError('');
    } catch (err) {
      if (mine === generation.current) setError(messageOf(err));
    }
  }, []);

  useEffect(() => {
    // The previous value stays shown until the new one arrives, so a zoom
    // or a page change does not flash an empty view.
    generation.current++;
    void refresh();
    if (intervalMs <= 0) return;
    const timer = setInterval(() => {
      if (!document.hidden) void refresh();
    }, intervalMs);
    return () => clearInterval(timer);
  }, deps);

  return { value, error, refresh, setValue };
}
