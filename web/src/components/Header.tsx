// The header on every signed-in view: the three places (wall, activity with
// its unread count, settings), the account, and the storage-full banner.
import { useEffect } from 'react';
import { get, post } from '../api';
import { usePoll } from '../poll';
import { href, type Route } from '../route';
import type { AuthStatus, Status } from '../types';
import { Logo } from './Logo';

export const statusChanged = new EventTarget();

export function Header({ route, auth, onSignedOut }: { route: Route; auth: AuthStatus; onSignedOut: () => void }) {
  const status = usePoll(() => get<Status>('/api/status'), 10000);
  const refresh = status.refresh;
  useEffect(() => {
    const listener = () => void refresh();
    statusChanged.addEventListener('change', listener);
    return () => statusChanged.removeEventListener('change', listener);
  }, [refresh]);

  const unread = status.value?.unreadLogs ?? 0;
  const current = (view: Route['view']) => (route.view === view ? 'page' : undefined);

  async function signOut() {
    await post('/api/auth/logout').catch(() => undefined);
    onSignedOut();
  }

  return (
    <>
      <header className="top">
        <a className="brand" href={href({ view: 'wall' })}>
          <Logo />
          <span>Morvane</span>
        </a>
        <nav aria-label="Main">
          <a href={href({ view: 'wall' })} aria-current={current('wall') ?? current('camera')}>
            Cameras
          </a>
          <a href={href({ view: 'activity' })} aria-current={current('activity')}>
            Activity
            {unread > 0 && (
              <span className="count" aria-label={`${unread} unread`} data-testid="unread-count">
                {unread}
              </span>
            )}
          </a>
          <a href={href({ view: 'settings', tab: 'cameras' })} aria-current={current('settings')}>
            Settings
          </a>
        </nav>
        {auth.enabled && (
          <div className="account">
            <span className="muted">{auth.username}</span>
            <button onClick={() => void signOut()}>Sign out</button>
          </div>
        )}
      </header>
      {status.value?.storageBlocked && (
        <div className="banner error" role="alert">
          {status.value.storageBlocked}
        </div>
      )}
      {status.error && <div className="banner warning">{status.error}</div>}
    </>
  );
}
