// Hash routing: the recorder serves files only (no fallback to index.html),
// so every view lives behind "#/..." and a reload keeps the view.
import { useEffect, useState } from 'react';

export type Route =
  | { view: 'wall' }
  | { view: 'camera'; id: string; at?: number }
  | { view: 'activity' }
  | { view: 'settings'; tab: string; id?: string };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/').filter(Boolean).map(decodeURIComponent);
  switch (parts[0]) {
    case 'camera':
      if (parts[1]) return { view: 'camera', id: parts[1], at: parts[2] ? Number(parts[2]) || undefined : undefined };
      break;
    case 'activity':
      return { view: 'activity' };
    case 'settings':
      return { view: 'settings', tab: parts[1] ?? 'cameras', id: parts[2] };
  }
  return { view: 'wall' };
}

export function href(route: Route): string {
  switch (route.view) {
    case 'wall':
      return '#/';
    case 'camera':
      return `#/camera/${encodeURIComponent(route.id)}${route.at ? `/${route.at}` : ''}`;
    case 'activity':
      return '#/activity';
    case 'settings':
      return `#/settings/${route.tab}${route.id ? `/${encodeURIComponent(route.id)}` : ''}`;
  }
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const changed = () => setRoute(parseRoute(location.hash));
    addEventListener('hashchange', changed);
    return () => removeEventListener('hashchange', changed);
  }, []);
  return route;
}
