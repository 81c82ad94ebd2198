// The motion events of the shown window, newest first, each with the
// thumbnail of its first recording; choosing one plays from its start.
import { clock, duration } from '../format';
import type { MotionEvent } from '../types';

export function EventList({ events, onPlay }: { events: MotionEvent[]; onPlay: (at: number) => void }) {
  if (events.length === 0) return <p className="muted">No motion events in this period.</p>;
  return (
    <ul className="events">
      {events.map((e) => (
        <li key={e.id}>
          <button className="event" onClick={() => onPlay(e.start - 2000)} aria-label={`Play motion at ${clock(e.start)}`}>
            {e.segmentId ? (
              <img loading="lazy" alt="" src={`/api/recordings/${encodeURIComponent(e.segmentId)}/thumbnail`} />
            ) : (
              <span className="thumb-missing">No footage</span>
            )}
            <span className="event-text">
              <strong>{clock(e.start)}</strong>
              <span className="muted">
                {duration(Math.max(0, e.end - e.start))} · score {e.score.toFixed(1)}
              </span>
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}
