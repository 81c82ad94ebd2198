// Storage: use and free space, the blocked reason, the retention limits with
// the confirmation the recorder asks for before it may delete footage, and
// the manual clean-up of old recordings after a preview.
import { type FormEvent, useEffect, useState } from 'react';
import { ApiError, get, messageOf, put, query, request } from '../api';
import { Field } from '../components/Field';
import { statusChanged } from '../components/Header';
import { bytes, dayInput, duration, parseDayInput } from '../format';
import { usePoll } from '../poll';
import type { CameraView, CleanupSummary, Retention, Status } from '../types';

export function StorageSettings({ cameras }: { cameras: CameraView[] }) {
  const status = usePoll(() => get<Status>('/api/status'), 10000);
  return (
    <div className="stack">
      <section className="card">
        <h2>Storage use</h2>
        {status.value ? (
          <>
            {status.value.storageBlocked && (
              <p className="error" role="alert">
                {status.value.storageBlocked}
              </p>
            )}
            {status.value.archiveError && <p className="error">{status.value.archiveError}</p>}
            <dl className="facts">
              <dt>Recordings and caches</dt>
              <dd>{bytes(status.value.storageBytes)}</dd>
              <dt>Free on the disk</dt>
              <dd>{bytes(status.value.freeBytes)}</dd>
              <dt>Motion events in the last hour</dt>
              <dd>{status.value.motionEventsLastHour ?? 'unknown'}</dd>
            </dl>
          </>
        ) : (
          <p className="muted">{status.error || 'Loading…'}</p>
        )}
      </section>
      {status.value && <RetentionForm current={status.value.retention} onSaved={() => void status.refresh()} />}
      <Cleanup cameras={cameras} />
    </div>
  );
}

function RetentionForm({ current, onSaved }: { current: Retention; onSaved: () => void }) {
  const [days, setDays] = useState(current.days);
  const [maxGB, setMaxGB] = useState(current.maxGB);
  const [forever, setForever] = useState(current.forever);
  const [confirmText, setConfirmText] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  async function save(allowDeletion: boolean) {
    setError('');
    setNotice('');
    try {
      await put<Retention>('/api/retention', { days, maxGB, forever, allowDeletion });
      setConfirmText('');
      setNotice('Retention saved.');
      onSaved();
      statusChanged.dispatchEvent(new Event('change'));
    } catch (err) {
      // 409: the recorder wants an explicit yes before it may delete.
      if (err instanceof ApiError && err.status === 409) setConfirmText(err.message);
      else setError(messageOf(err));
    }
  }

  return (
    <form
      className="card form"
      aria-label="Retention"
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        void save(false);
      }}
    >
      <h2>Retention</h2>
      <label className="check">
        <input type="checkbox" checked={forever} onChange={(e) => setForever(e.target.checked)} /> Keep footage forever (no automatic deletion)
      </label>
      <div className="grid-2">
        <Field label="Keep footage for (days)" hint="0 means no age limit; at most 3650">
          <input type="number" name="days" min={0} max={3650} value={days} disabled={forever} onChange={(e) => setDays(Number(e.target.value))} />
        </Field>
        <Field label="Use at most (GB)" hint="At least 0.01">
          <input type="number" name="maxGB" min={0.01} step={0.01} value={maxGB} disabled={forever} onChange={(e) => setMaxGB(Number(e.target.value))} />
        </Field>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {confirmText ? (
        <div className="confirm" role="alertdialog" aria-label="Confirm deletion">
          <p>{confirmText}</p>
          <div className="row">
            <button type="button" className="danger" onClick={() => void save(true)}>
              Allow deletion and save
            </button>
            <button type="button" onClick={() => setConfirmText('')}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <button className="primary" type="submit">
          Save retention
        </button>
      )}
      {notice && <p className="notice">{notice}</p>}
    </form>
  );
}

function Cleanup({ cameras }: { cameras: CameraView[] }) {
  const [before, setBefore] = useState(dayInput(Date.now() - 30 * 86400000));
  const [camera, setCamera] = useState('');
  const [summary, setSummary] = useState<CleanupSummary | null>(null);
  const [error, setError] = useState('');
  const [progress, setProgress] = useState('');

  const cutoff = parseDayInput(before) ?? 0;
  const path = `/api/recordings/cleanup${query({ before: cutoff, camera })}`;
  useEffect(() => setSummary(null), [path]);

  async function preview() {
    setError('');
    setProgress('');
    try {
      setSummary(await get<CleanupSummary>(path));
    } catch (err) {
      setError(messageOf(err));
    }
  }

  async function run() {
    if (!summary || !confirm(`Delete ${summary.count} recordings (${bytes(summary.bytes)})? This cannot be undone.`)) return;
    let deleted = 0;
    let freed = 0;
    try {
      // One request removes a bounded batch; repeat while the recorder says more remain.
      for (;;) {
        const r = await request<{ deletedCount: number; deletedBytes: number; remaining: boolean }>('DELETE', path);
        deleted += r.deletedCount;
        freed += r.deletedBytes;
        setProgress(`Deleted ${deleted} recordings (${bytes(freed)}).`);
        if (!r.remaining || r.deletedCount === 0) break;
      }
      setSummary(null);
      statusChanged.dispatchEvent(new Event('change'));
    } catch (err) {
      setError(messageOf(err));
    }
  }

  return (
    <section className="card form" aria-label="Delete old recordings">
      <h2>Delete old recordings</h2>
      <div className="grid-2">
        <Field label="Recorded before">
          <input type="date" value={before} max={dayInput(Date.now())} onChange={(e) => setBefore(e.target.value)} />
        </Field>
        <Field label="Camera">
          <select value={camera} onChange={(e) => setCamera(e.target.value)}>
            <option value="">All cameras</option>
            {cameras.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <div className="row">
        <button type="button" onClick={() => void preview()}>
          Preview
        </button>
        {summary && summary.count > 0 && (
          <button type="button" className="danger" onClick={() => void run()}>
            Delete {summary.count} recordings
          </button>
        )}
      </div>
      {summary && (
        <p>
          {summary.count} recordings, {bytes(summary.bytes)}, {duration(summary.duration)} of video would be deleted.
          {summary.protectedCount > 0 && ` ${summary.protectedCount} protected recordings (${bytes(summary.protectedBytes)}) stay.`}
        </p>
      )}
      {progress && <p className="notice">{progress}</p>}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
