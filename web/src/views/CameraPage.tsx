// One camera: live view or playback from a chosen moment, the day's
// timeline with zoom and scrub, the protection and original download of the
// recording at the playhead, and the day's motion events.
import { useCallback, useState } from 'react';
import { get, query } from '../api';
import { listCameras } from '../cameras';
import { EventList } from '../components/EventList';
import { LivePlayer, nativeDecodable } from '../components/LivePlayer';
import { PlaybackPlayer } from '../components/PlaybackPlayer';
import { RecordingActions } from '../components/RecordingActions';
import { MotionDot, StatusBadge } from '../components/StatusBadge';
import { Timeline } from '../components/Timeline';
import { clock, dayInput, dayStart, parseDayInput } from '../format';
import { usePoll } from '../poll';
import { href } from '../route';
import type { MotionEvent, RecordingPeriod, TimelineCell } from '../types';

const day = 86400000;

export function CameraPage({ id, at }: { id: string; at?: number }) {
  const cameras = usePoll(listCameras, 5000);
  const camera = cameras.value?.find((c) => c.id === id);

  const [dayFrom, setDayFrom] = useState(() => dayStart(at ?? Date.now()));
  const [view, setView] = useState<[number, number]>([dayFrom, dayFrom + day]);
  const [playFrom, setPlayFrom] = useState<number | null>(at ?? null);
  const [position, setPosition] = useState<{ at: number; segment: string } | null>(null);

  const [vFrom, vTo] = view;
  const cameraPath = `/api/cameras/${encodeURIComponent(id)}`;
  const range = query({ from: vFrom, to: vTo });
  const cells = usePoll(() => get<TimelineCell[]>(`${cameraPath}/timeline${range}`), 15000, [id, vFrom, vTo]);
  const periods = usePoll(() => get<RecordingPeriod[]>(`${cameraPath}/recording-periods${range}`), 15000, [id, vFrom, vTo]);
  const events = usePoll(
    () => get<MotionEvent[]>(`${cameraPath}/events${query({ from: dayFrom, to: dayFrom + day })}`),
    15000,
    [id, dayFrom],
  );

  const showDay = (from: number) => {
    setDayFrom(from);
    setView([from, from + day]);
  };
  const play = useCallback((t: number) => {
    setPosition(null);
    setPlayFrom(t);
  }, []);
  const onPosition = useCallback((t: number, segment: string) => setPosition({ at: t, segment }), []);

  if (!camera) {
    return (
      <p className="muted">
        {cameras.value ? 'Camera not found.' : cameras.error || 'Loading camera…'} <a href={href({ view: 'wall' })}>Back to cameras</a>
      </p>
    );
  }

  return (
    <div className="camera-page">
      <div className="title-row">
        <a href={href({ view: 'wall' })} className="back" aria-label="Back to cameras">
          ‹
        </a>
        <h1>{camera.name}</h1>
        <StatusBadge camera={camera} />
        <MotionDot camera={camera} />
        <span className="spacer" />
        <a className="button" href={href({ view: 'settings', tab: 'cameras', id: camera.id })}>
          Camera settings
        </a>
      </div>
      <p className="muted status-line">
        {camera.status?.message}
        {camera.scheduleName && ` · schedule ${camera.scheduleName} (${camera.effectiveMode} now)`}
      </p>

      <div className="mode-row" role="group" aria-label="Viewing mode">
        <button className={playFrom === null ? 'selected' : ''} aria-pressed={playFrom === null} onClick={() => setPlayFrom(null)}>
          Live
        </button>
        <button className={playFrom !== null ? 'selected' : ''} aria-pressed={playFrom !== null} disabled={playFrom === null}>
          {playFrom === null ? 'Playback: pick a moment on the timeline' : `Playback from ${clock(playFrom)}`}
        </button>
        {position && <span className="muted">Playing {clock(position.at)}</span>}
      </div>

      {playFrom === null ? (
        <LivePlayer cameraId={camera.id} videoCodec={camera.videoCodec} label={camera.name} />
      ) : (
        <PlaybackPlayer
          cameraId={camera.id}
          from={playFrom}
          compatible={!nativeDecodable(camera.videoCodec)}
          onPosition={onPosition}
        />
      )}
      {playFrom !== null && position?.segment && <RecordingActions segmentId={position.segment} />}

      <div className="day-row">
        <button onClick={() => showDay(dayStart(dayFrom - day / 2))} aria-label="Previous day">
          ‹
        </button>
        <input
          type="date"
          aria-label="Day"
          value={dayInput(dayFrom)}
          max={dayInput(Date.now())}
          onChange={(e) => {
            const d = parseDayInput(e.target.value);
            if (d !== null) showDay(d);
          }}
        />
        <button onClick={() => showDay(dayStart(dayFrom + day * 1.5))} aria-label="Next day" disabled={dayFrom + day > Date.now()}>
          ›
        </button>
        {(cells.error || periods.error) && <span className="error">{cells.error || periods.error}</span>}
      </div>
      <Timeline
        dayFrom={dayFrom}
        dayTo={dayFrom + day}
        viewFrom={vFrom}
        viewTo={vTo}
        periods={periods.value ?? []}
        cells={cells.value ?? []}
        playhead={position?.at ?? playFrom}
        onPick={play}
        onView={(f, t) => setView([f, t])}
      />

      <h2>Motion events</h2>
      {events.error ? <p className="error">{events.error}</p> : <EventList events={events.value ?? []} onPlay={play} />}
    </div>
  );
}
