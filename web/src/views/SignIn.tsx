// Sign-in, or the first-run creation of the administrator account. The
// gate's own messages (wrong password, the 2-second wait, setup states) are
// shown as they come.
import { type FormEvent, useState } from 'react';
import { ApiError, messageOf, post } from '../api';
import { Logo } from '../components/Logo';
import type { AuthStatus } from '../types';

export function SignIn({ setup, onDone }: { setup: boolean; onDone: (s: AuthStatus) => void }) {
  const [username, setUsername] = useState(setup ? 'admin' : '');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError('');
    if (setup && password !== confirm) {
      setError('The two passwords differ.');
      return;
    }
    setBusy(true);
    try {
      onDone(await post<AuthStatus>(setup ? '/api/auth/setup' : '/api/auth/login', { username, password }));
    } catch (err) {
      const wait = err instanceof ApiError && err.status === 429 && err.retryAfter ? ` (retry in ${err.retryAfter} s)` : '';
      setError(messageOf(err) + wait);
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="center-page">
      <form className="card narrow signin" onSubmit={submit} aria-labelledby="signin-title">
        <div className="brand-row">
          <Logo size={36} />
          <h1 id="signin-title">{setup ? 'Set up Morvane' : 'Sign in to Morvane'}</h1>
        </div>
        {setup && (
          <p className="muted">
            Create the administrator account. It is the only account; keep the password somewhere safe.
          </p>
        )}
        <label>
          Username
          <input name="username" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} required />
        </label>
        <label>
          Password
          <input
            name="password"
            type="password"
            autoComplete={setup ? 'new-password' : 'current-password'}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            required
          />
        </label>
        {setup && (
          <>
            <label>
              Repeat password
              <input name="confirm" type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} required />
            </label>
            <p className="hint">At least 12 characters.</p>
          </>
        )}
        {error && <p className="error" role="alert">{error}</p>}
        <button className="primary" type="submit" disabled={busy}>
          {busy ? 'Please wait…' : setup ? 'Create account' : 'Sign in'}
        </button>
        <p className="hint">
          <a href="/terms.html">Terms</a> · <a href="/third-party.html">Third-party software</a>
        </p>
      </form>
    </main>
  );
}
