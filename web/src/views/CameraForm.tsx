// Adding or changing one camera. Stream addresses are never shown (the API
// does not send them): when changing a camera an empty address keeps the
// stored one. The recorder's validation and probe messages appear at the
// field they concern.
import { type FormEvent, useEffect, useState } from 'react';
import { ApiError, del, get, messageOf, post, put, query, refusalOf } from '../api';
import { Field } from '../components/Field';
import { statusChanged } from '../components/Header';
import { ZoneGrid } from '../components/ZoneGrid';
import { href } from '../route';
import type { Camera, CameraView, MotionEngine, Schedule, Segment } from '../types';

type Draft = Omit<Camera, 'id' | 'videoCodec' | 'audioCodec' | 'width' | 'height'> & { url: string; subUrl: string };

const defaults: Draft = {
  name: '',
  url: '',
  subUrl: '',
  mode: 'continuous',
  scheduleId: '',
  audio: true,
  motion: true,
  motionEngine: 'difference',
  motionFallback: '',
  onvifDeviceUrl: '',
  onvifSourceToken: '',
  motionMinArea: 0.15,
  motionConfirm: 2,
  sensitivity: 60,
  zones: Array(48).fill(true),
  pre: 8,
  post: 12,
};

// Which field a recorder message is about; '' for the whole form.
export function fieldOf(message: string, status: number): string {
  if (status === 422) return 'url';
  const rules: [RegExp, string][] = [
    [/^camera name/, 'name'],
    [/rtsp:\/\/ or rtsps:\/\/|ONVIF uses the username/, 'url'],
    [/^unknown motion detector|^OpenCV detectors/, 'motionEngine'],
    [/^choose a local fallback/, 'motionFallback'],
    [/ONVIF device-service URL/, 'onvifDeviceUrl'],
    [/ONVIF video source token/, 'onvifSourceToken'],
    [/^invalid motion area/, 'motionMinArea'],
    [/^invalid recording mode|^motion-only recording/, 'mode'],
    [/^schedule not found/, 'scheduleId'],
  ];
  return rules.find(([re]) => re.test(message))?.[1] ?? '';
}

// The picture for the zone editor: the camera's latest still, or else the
// thumbnail of its newest recording of the last hour (made on request).
function usePreview(id?: string): string | undefined {
  const [src, setSrc] = useState<string>();
  useEffect(() => {
    if (!id) return;
    let live = true;
    const path = `/api/cameras/${encodeURIComponent(id)}`;
    void (async () => {
      if (!(await refusalOf(`${path}/preview.jpg`))) return live && setSrc(`${path}/preview.jpg`);
      const recent = await get<Segment[]>(`${path}/recordings${query({ from: Date.now() - 3600000 })}`).catch(() => []);
      if (live && recent[0]) setSrc(`/api/recordings/${encodeURIComponent(recent[0].id)}/thumbnail`);
    })();
    return () => {
      live = false;
    };
  }, [id]);
  return src;
}

// Only the configuration keys: the recorder refuses bodies with unknown keys,
// so the view's status and derived fields must not travel back.
function draftOf(c: CameraView): Draft {
  const draft = { ...defaults } as Record<string, unknown>;
  for (const key of Object.keys(defaults)) {
    const v = (c as unknown as Record<string, unknown>)[key];
    if (v !== undefined) draft[key] = v;
  }
  return { ...(draft as Draft), url: '', subUrl: '' };
}

export function CameraForm({ camera, onSaved }: { camera?: CameraView; onSaved: (c: Camera) => void }) {
  const [draft, setDraft] = useState<Draft>(() => (camera ? draftOf(camera) : defaults));
  const [dropSub, setDropSub] = useState(false);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState('');
  const [engines, setEngines] = useState<MotionEngine[]>([]);
  const [schedules, setSchedules] = useState<Schedule[]>([]);

  const preview = usePreview(camera?.id);
  useEffect(() => {
    get<{ engines: MotionEngine[] }>('/api/motion/engines').then((r) => setEngines(r.engines), () => undefined);
    get<Schedule[]>('/api/schedules').then(setSchedules, () => undefined);
  }, []);

  const set = <K extends keyof Draft>(key: K, value: Draft[K]) => setDraft((d) => ({ ...d, [key]: value }));
  const fail = (err: unknown) => {
    const status = err instanceof ApiError ? err.status : 0;
    setErrors({ [fieldOf(messageOf(err), status) || 'form']: messageOf(err) });
  };

  async function save(e: FormEvent) {
    e.preventDefault();
    setErrors({});
    setNotice('');
    const body: Record<string, unknown> = { ...draft };
    if (!draft.url) delete body.url;
    if (camera) {
      if (dropSub) body.subUrl = '';
      else if (!draft.subUrl) delete body.subUrl;
    }
    setBusy(draft.url ? 'Checking the stream…' : 'Saving…');
    try {
      const saved = camera
        ? await put<Camera>(`/api/cameras/${encodeURIComponent(camera.id)}`, body)
        : await post<Camera>('/api/cameras', body);
      setNotice(`Saved. ${saved.videoCodec ? `Stream: ${saved.videoCodec} ${saved.width}×${saved.height}${saved.audioCodec ? `, ${saved.audioCodec} audio` : ''}.` : ''}`);
      statusChanged.dispatchEvent(new Event('change'));
      onSaved(saved);
    } catch (err) {
      fail(err);
    } finally {
      setBusy('');
    }
  }

  async function reprobe() {
    if (!camera) return;
    setErrors({});
    setBusy('Checking the stream…');
    try {
      const c = await post<Camera>(`/api/cameras/${encodeURIComponent(camera.id)}/probe`);
      setNotice(`Stream checked: ${c.videoCodec} ${c.width}×${c.height}${c.audioCodec ? `, ${c.audioCodec} audio` : ''}.`);
    } catch (err) {
      setErrors({ url: messageOf(err) });
    } finally {
      setBusy('');
    }
  }

  async function remove() {
    if (!camera || !confirm(`Remove ${camera.name}? Recording stops; its footage stays until retention deletes it.`)) return;
    setBusy('Removing…');
    try {
      await del(`/api/cameras/${encodeURIComponent(camera.id)}`);
      location.hash = href({ view: 'settings', tab: 'cameras' });
    } catch (err) {
      setErrors({ form: messageOf(err) });
    } finally {
      setBusy('');
    }
  }

  const onvif = draft.motionEngine === 'onvif';
  return (
    <form className="card form" onSubmit={save} aria-label={camera ? `Edit ${camera.name}` : 'Add a camera'} noValidate>
      <h2>{camera ? camera.name : 'Add a camera'}</h2>
      <fieldset>
        <legend>Stream</legend>
        <Field label="Name" error={errors.name}>
          <input name="name" value={draft.name} onChange={(e) => set('name', e.target.value)} maxLength={80} required />
        </Field>
        <Field
          label="Stream address"
          error={errors.url}
          hint={camera ? 'Leave empty to keep the stored address; a new one is checked before saving.' : 'rtsp:// or rtsps://, with user name and password if the camera needs them.'}
        >
          <input
            name="url"
            type="text"
            inputMode="url"
            autoComplete="off"
            spellCheck={false}
            placeholder={camera ? 'unchanged' : 'rtsp://user:password@192.168.1.20:554/stream1'}
            value={draft.url}
            onChange={(e) => set('url', e.target.value)}
          />
        </Field>
        <Field label="Second stream (optional, lower resolution)" hint={camera?.hasSub ? 'A second stream is set; leave empty to keep it.' : undefined}>
          <input
            name="subUrl"
            type="text"
            autoComplete="off"
            spellCheck={false}
            placeholder={camera?.hasSub ? 'unchanged' : 'rtsp://…'}
            value={draft.subUrl}
            disabled={dropSub}
            onChange={(e) => set('subUrl', e.target.value)}
          />
        </Field>
        {camera?.hasSub && (
          <label className="check">
            <input type="checkbox" checked={dropSub} onChange={(e) => setDropSub(e.target.checked)} /> Remove the second stream
          </label>
        )}
        {camera && (
          <p className="muted">
            {camera.videoCodec ? `Last check: ${camera.videoCodec} ${camera.width}×${camera.height}${camera.audioCodec ? `, ${camera.audioCodec} audio` : ', no audio'}.` : 'Not checked yet.'}{' '}
            <button type="button" className="link" onClick={() => void reprobe()} disabled={!!busy}>
              Check stream again
            </button>
          </p>
        )}
      </fieldset>

      <fieldset>
        <legend>Recording</legend>
        <Field label="Mode" error={errors.mode}>
          <select name="mode" value={draft.mode} onChange={(e) => set('mode', e.target.value as Draft['mode'])} disabled={!!draft.scheduleId}>
            <option value="continuous">Continuous</option>
            <option value="motion">Motion only</option>
            <option value="disabled">Disabled</option>
          </select>
        </Field>
        <Field label="Weekly schedule" error={errors.scheduleId} hint={draft.scheduleId ? 'The schedule decides the mode hour by hour.' : undefined}>
          <select name="scheduleId" value={draft.scheduleId} onChange={(e) => set('scheduleId', e.target.value)}>
            <option value="">None: use the mode above</option>
            {schedules.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </Field>
        <label className="check">
          <input type="checkbox" checked={draft.audio} onChange={(e) => set('audio', e.target.checked)} /> Record audio
        </label>
      </fieldset>

      <fieldset>
        <legend>Motion detection</legend>
        <label className="check">
          <input type="checkbox" checked={draft.motion} onChange={(e) => set('motion', e.target.checked)} /> Detect motion
        </label>
        <Field label="Detector" error={errors.motionEngine}>
          <select name="motionEngine" value={draft.motionEngine} onChange={(e) => set('motionEngine', e.target.value)}>
            {(engines.length ? engines : [{ id: 'difference', name: 'Frame difference', available: true }]).map((en) => (
              <option key={en.id} value={en.id} disabled={!en.available}>
                {en.name}
                {en.experimental ? ' (experimental)' : ''}
                {en.available ? '' : ' (not installed)'}
              </option>
            ))}
          </select>
        </Field>
        {onvif && (
          <>
            <Field label="ONVIF device service address" error={errors.onvifDeviceUrl} hint="http(s)://camera/onvif/device_service, without user name or password">
              <input name="onvifDeviceUrl" value={draft.onvifDeviceUrl} onChange={(e) => set('onvifDeviceUrl', e.target.value)} />
            </Field>
            <Field label="ONVIF video source token" error={errors.onvifSourceToken}>
              <input name="onvifSourceToken" value={draft.onvifSourceToken} onChange={(e) => set('onvifSourceToken', e.target.value)} />
            </Field>
            <Field label="Local fallback while camera events are unavailable" error={errors.motionFallback}>
              <select name="motionFallback" value={draft.motionFallback} onChange={(e) => set('motionFallback', e.target.value)}>
                <option value="">None: keep all footage</option>
                {engines
                  .filter((en) => en.id !== 'onvif')
                  .map((en) => (
                    <option key={en.id} value={en.id} disabled={!en.available}>
                      {en.name}
                    </option>
                  ))}
              </select>
            </Field>
          </>
        )}
        <div className="grid-2">
          <Field label={`Sensitivity: ${draft.sensitivity}`}>
            <input type="range" name="sensitivity" min={1} max={100} value={draft.sensitivity} onChange={(e) => set('sensitivity', Number(e.target.value))} />
          </Field>
          <Field label="Minimum area (% of picture)" error={errors.motionMinArea} hint="0.05 to 25">
            <input type="number" name="motionMinArea" min={0.05} max={25} step={0.05} value={draft.motionMinArea} onChange={(e) => set('motionMinArea', Number(e.target.value))} />
          </Field>
          <Field label="Confirmation frames" hint="1 to 6 pictures in a row">
            <input type="number" name="motionConfirm" min={1} max={6} value={draft.motionConfirm} onChange={(e) => set('motionConfirm', Number(e.target.value))} />
          </Field>
          <Field label="Keep before motion (s)" hint="0 to 60">
            <input type="number" name="pre" min={0} max={60} value={draft.pre} onChange={(e) => set('pre', Number(e.target.value))} />
          </Field>
          <Field label="Keep after motion (s)" hint="1 to 120">
            <input type="number" name="post" min={1} max={120} value={draft.post} onChange={(e) => set('post', Number(e.target.value))} />
          </Field>
        </div>
        <div className="field">
          <span className="field-label">Zones</span>
          <ZoneGrid zones={draft.zones} onChange={(z) => set('zones', z)} preview={preview} />
        </div>
      </fieldset>

      {errors.form && (
        <p className="error" role="alert">
          {errors.form}
        </p>
      )}
      {notice && <p className="notice">{notice}</p>}
      <div className="row">
        <button className="primary" type="submit" disabled={!!busy}>
          {busy || (camera ? 'Save changes' : 'Add camera')}
        </button>
        {camera && (
          <button type="button" className="danger" onClick={() => void remove()} disabled={!!busy}>
            Remove camera
          </button>
        )}
      </div>
    </form>
  );
}
