// Creating or changing a weekly recording schedule with its cameras. A save
// carries the revision the editor loaded; when someone saved in between,
// the recorder refuses and the editor explains and offers to reload.
import { type FormEvent, useMemo, useState } from 'react';
import { ApiError, del, messageOf, post, put } from '../api';
import { Field } from '../components/Field';
import { WeekGrid } from '../components/WeekGrid';
import { href } from '../route';
import type { CameraView, HourMode, Schedule } from '../types';

function zones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (k: string) => string[] };
  return intl.supportedValuesOf ? intl.supportedValuesOf('timeZone') : ['UTC'];
}

export function ScheduleEditor({
  schedule,
  cameras,
  onSaved,
  onReload,
}: {
  schedule?: Schedule;
  cameras: CameraView[];
  onSaved: (s: Schedule) => void;
  onReload: () => void;
}) {
  const [name, setName] = useState(schedule?.name ?? '');
  const [timezone, setTimezone] = useState(schedule?.timezone ?? Intl.DateTimeFormat().resolvedOptions().timeZone ?? 'UTC');
  const [hours, setHours] = useState<HourMode[]>(schedule?.hours ?? Array(168).fill('continuous'));
  const [assigned, setAssigned] = useState<Set<string>>(
    () => new Set(cameras.filter((c) => schedule && c.scheduleId === schedule.id).map((c) => c.id)),
  );
  const [revision, setRevision] = useState(schedule?.revision ?? 0);
  const [error, setError] = useState('');
  const [conflict, setConflict] = useState(false);
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);
  const zoneList = useMemo(zones, []);

  async function save(e: FormEvent) {
    e.preventDefault();
    setError('');
    setNotice('');
    setConflict(false);
    setBusy(true);
    const body = { name, timezone, hours, revision, cameraIds: [...assigned] };
    try {
      const saved = schedule
        ? await put<Schedule>(`/api/schedules/${encodeURIComponent(schedule.id)}`, body)
        : await post<Schedule>('/api/schedules', body);
      setRevision(saved.revision);
      setNotice(`Saved (revision ${saved.revision}).`);
      onSaved(saved);
    } catch (err) {
      setError(messageOf(err));
      setConflict(err instanceof ApiError && err.status === 409);
    } finally {
      setBusy(false);
    }
  }

  async function remove() {
    if (!schedule || !confirm(`Delete the schedule ${schedule.name}?`)) return;
    try {
      await del(`/api/schedules/${encodeURIComponent(schedule.id)}`);
      location.hash = href({ view: 'settings', tab: 'schedules' });
    } catch (err) {
      setError(messageOf(err));
    }
  }

  const toggle = (id: string) =>
    setAssigned((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <form className="card form" onSubmit={save} aria-label={schedule ? `Edit schedule ${schedule.name}` : 'New schedule'}>
      <h2>{schedule ? schedule.name : 'New schedule'}</h2>
      <div className="grid-2">
        <Field label="Name">
          <input name="name" value={name} onChange={(e) => setName(e.target.value)} maxLength={80} required />
        </Field>
        <Field label="Time zone" hint="Hours are read in this zone, daylight saving included.">
          <input name="timezone" list="timezones" value={timezone} onChange={(e) => setTimezone(e.target.value)} required />
          <datalist id="timezones">
            {zoneList.map((z) => (
              <option key={z} value={z} />
            ))}
          </datalist>
        </Field>
      </div>
      <WeekGrid hours={hours} onChange={setHours} />
      <fieldset>
        <legend>Cameras following this schedule</legend>
        {cameras.length === 0 && <p className="muted">No cameras yet.</p>}
        {cameras.map((c) => (
          <label className="check" key={c.id}>
            <input type="checkbox" checked={assigned.has(c.id)} onChange={() => toggle(c.id)} /> {c.name}
            {c.scheduleId && schedule && c.scheduleId !== schedule.id && <span className="muted"> (now on {c.scheduleName})</span>}
          </label>
        ))}
        <p className="hint">Assigned cameras get motion detection switched on, since motion hours need it.</p>
      </fieldset>
      {error && (
        <div className="error" role="alert">
          <p>{error}</p>
          {conflict && (
            <p>
              Someone saved this schedule after you opened it. Reloading shows their version and discards your changes here.{' '}
              <button type="button" onClick={onReload}>
                Reload schedule
              </button>
            </p>
          )}
        </div>
      )}
      {notice && <p className="notice">{notice}</p>}
      <div className="row">
        <button className="primary" type="submit" disabled={busy}>
          {busy ? 'Saving…' : schedule ? 'Save schedule' : 'Create schedule'}
        </button>
        {schedule && (
          <button type="button" className="danger" onClick={() => void remove()}>
            Delete schedule
          </button>
        )}
      </div>
    </form>
  );
}
