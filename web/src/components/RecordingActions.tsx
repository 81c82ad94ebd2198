// Protection and original download of one recorded segment.
import { useEffect, useState } from 'react';
import { get, messageOf, put } from '../api';
import { clock } from '../format';
import type { Segment } from '../types';

export function RecordingActions({ segmentId }: { segmentId: string }) {
  const [segment, setSegment] = useState<Segment | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setSegment(null);
    setError('');
    get<Segment>(`/api/recordings/${encodeURIComponent(segmentId)}`).then(
      (s) => live && setSegment(s),
      (err) => live && setError(messageOf(err)),
    );
    return () => {
      live = false;
    };
  }, [segmentId]);

  async function toggle() {
    if (!segment) return;
    setBusy(true);
    try {
      const r = await put<{ protected: boolean }>(`/api/recordings/${encodeURIComponent(segmentId)}/protection`, {
        protected: !segment.protected,
      });
      setSegment({ ...segment, protected: r.protected, retained: true });
      setError('');
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="recording-actions">
      {segment ? (
        <span>
          Recording {clock(segment.start)} – {clock(segment.end)}
          {segment.protected && <span className="badge protected">Protected</span>}
        </span>
      ) : (
        <span className="muted">{error || 'Loading recording…'}</span>
      )}
      <span className="spacer" />
      {segment && (
        <button onClick={() => void toggle()} disabled={busy} aria-pressed={segment.protected}>
          {segment.protected ? 'Unprotect' : 'Protect'}
        </button>
      )}
      <a className="button" href={`/api/recordings/${encodeURIComponent(segmentId)}/original`} download>
        Download original
      </a>
      {segment && error && <span className="error">{error}</span>}
    </div>
  );
}
