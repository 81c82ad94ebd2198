// The administrator's password and the other signed-in sessions.
import { type FormEvent, useState } from 'react';
import { messageOf, post } from '../api';
import { Field } from '../components/Field';
import type { AuthStatus } from '../types';

export function AccountSettings({ auth }: { auth: AuthStatus }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  const ended = (n: number) => `${n} other ${n === 1 ? 'session was' : 'sessions were'} signed out.`;

  async function change(e: FormEvent) {
    e.preventDefault();
    setError('');
    setNotice('');
    try {
      const r = await post<{ signedOut: number }>('/api/auth/password', { currentPassword: current, newPassword: next });
      setCurrent('');
      setNext('');
      setNotice(`Password changed. ${ended(r.signedOut)}`);
    } catch (err) {
      setError(messageOf(err));
    }
  }

  async function others() {
    setError('');
    setNotice('');
    try {
      setNotice(ended((await post<{ signedOut: number }>('/api/auth/logout-others')).signedOut));
    } catch (err) {
      setError(messageOf(err));
    }
  }

  if (!auth.enabled) return <p className="muted card">Sign-in is switched off for this recorder, so there is no account to manage.</p>;
  return (
    <form className="card form narrow-form" onSubmit={change} aria-label="Account">
      <h2>Administrator {auth.username}</h2>
      <Field label="Current password">
        <input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} required />
      </Field>
      <Field label="New password" hint="At least 12 characters.">
        <input type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} required />
      </Field>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {notice && <p className="notice">{notice}</p>}
      <div className="row">
        <button className="primary" type="submit">
          Change password
        </button>
        <button type="button" onClick={() => void others()}>
          Sign out other sessions
        </button>
      </div>
    </form>
  );
}
