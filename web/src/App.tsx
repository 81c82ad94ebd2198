// The shell: asks the gate whether a sign-in or the first-run setup is
// needed, then shows the header and the view named by the location hash.
import { useCallback, useEffect, useState } from 'react';
import { get, messageOf, onSignedOut } from './api';
import { Header } from './components/Header';
import { useRoute } from './route';
import type { AuthStatus } from './types';
import { Activity } from './views/Activity';
import { CameraPage } from './views/CameraPage';
import { Settings } from './views/Settings';
import { SignIn } from './views/SignIn';
import { Wall } from './views/Wall';

export function App() {
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [error, setError] = useState('');
  const route = useRoute();

  const check = useCallback(async () => {
    try {
      setAuth(await get<AuthStatus>('/api/auth/status'));
      setError('');
    } catch (err) {
      setError(messageOf(err));
    }
  }, []);

  useEffect(() => {
    void check();
    return onSignedOut(() => void check());
  }, [check]);

  if (!auth) {
    return (
      <main className="center-page">
        {error ? (
          <div className="card narrow">
            <p className="error" role="alert">{error}</p>
            <button onClick={() => void check()}>Try again</button>
          </div>
        ) : (
          <p className="muted">Loading Morvane…</p>
        )}
      </main>
    );
  }
  if (auth.enabled && !auth.authenticated) return <SignIn setup={auth.setupRequired} onDone={setAuth} />;

  return (
    <>
      <Header route={route} auth={auth} onSignedOut={() => void check()} />
      <main className="page">
        {route.view === 'wall' && <Wall />}
        {route.view === 'camera' && <CameraPage key={route.id} id={route.id} at={route.at} />}
        {route.view === 'activity' && <Activity />}
        {route.view === 'settings' && <Settings tab={route.tab} id={route.id} auth={auth} />}
      </main>
    </>
  );
}
