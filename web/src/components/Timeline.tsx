// A day's timeline: recorded spans, motion and protected marks, gaps left
// empty, the playhead, and hour ticks. Click or drag to choose a moment;
// the wheel, the buttons or +/- zoom around the pointer or playhead. Arrow
// keys move a keyboard cursor (Shift for larger steps) and Enter plays it.
import { type KeyboardEvent, type PointerEvent, useEffect, useRef, useState } from 'react';
import { clock } from '../format';
import type { RecordingPeriod, TimelineCell } from '../types';

const minSpan = 5 * 60 * 1000;

export interface TimelineProps {
  dayFrom: number;
  dayTo: number;
  viewFrom: number;
  viewTo: number;
  periods: RecordingPeriod[];
  cells: TimelineCell[];
  playhead: number | null;
  onPick: (at: number) => void;
  onView: (from: number, to: number) => void;
}

// The smallest round step that leaves room (about 70 px) for each label.
function tickStep(span: number, widthPx: number): number {
  const most = Math.max(2, Math.floor(widthPx / 70));
  const steps = [60e3, 5 * 60e3, 15 * 60e3, 30 * 60e3, 3600e3, 2 * 3600e3, 3 * 3600e3, 6 * 3600e3];
  return steps.find((s) => span / s <= most) ?? 12 * 3600e3;
}

const hm = (t: number) => new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

export function Timeline(p: TimelineProps) {
  const bar = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState<number | null>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const dragging = useRef(false);
  const [barWidth, setBarWidth] = useState(800);
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setBarWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const span = p.viewTo - p.viewFrom;
  const pct = (t: number) => `${(((t - p.viewFrom) / span) * 100).toFixed(4)}%`;
  const width = (a: number, b: number) => `${(((Math.min(b, p.viewTo) - Math.max(a, p.viewFrom)) / span) * 100).toFixed(4)}%`;
  const visible = (a: number, b: number) => b > p.viewFrom && a < p.viewTo;

  const timeAt = (clientX: number) => {
    const r = bar.current!.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    return Math.round(p.viewFrom + f * span);
  };

  // Zoom by factor around the moment `at`, kept inside the day.
  const zoom = (factor: number, at: number) => {
    const next = Math.min(p.dayTo - p.dayFrom, Math.max(minSpan, span * factor));
    let from = at - ((at - p.viewFrom) / span) * next;
    from = Math.min(p.dayTo - next, Math.max(p.dayFrom, from));
    p.onView(Math.round(from), Math.round(from + next));
  };
  const centre = p.playhead ?? cursor ?? p.viewFrom + span / 2;

  const down = (e: PointerEvent) => {
    dragging.current = true;
    bar.current?.setPointerCapture(e.pointerId);
    setHover(timeAt(e.clientX));
  };
  const move = (e: PointerEvent) => setHover(timeAt(e.clientX));
  const up = (e: PointerEvent) => {
    if (!dragging.current) return;
    dragging.current = false;
    p.onPick(timeAt(e.clientX));
  };
  const key = (e: KeyboardEvent) => {
    const base = cursor ?? p.playhead ?? p.viewFrom + span / 2;
    const step = e.shiftKey ? span / 10 : span / 100;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      const at = Math.min(p.viewTo, Math.max(p.viewFrom, base + (e.key === 'ArrowLeft' ? -step : step)));
      setCursor(Math.round(at));
      e.preventDefault();
    } else if (e.key === 'Enter' && cursor !== null) {
      p.onPick(cursor);
    } else if (e.key === '+' || e.key === '=') {
      zoom(0.5, base);
    } else if (e.key === '-') {
      zoom(2, base);
    }
  };

  const step = tickStep(span, barWidth);
  const ticks: number[] = [];
  for (let t = Math.ceil(p.viewFrom / step) * step; t <= p.viewTo; t += step) ticks.push(t);
  const shown = hover ?? cursor;

  return (
    <div className="timeline">
      <div className="timeline-tools">
        <span className="muted">
          {span >= p.dayTo - p.dayFrom ? 'Whole day' : `${hm(p.viewFrom)} – ${hm(p.viewTo)}`}
        </span>
        <span className="spacer" />
        <button onClick={() => zoom(0.5, centre)} aria-label="Zoom in" disabled={span <= minSpan}>
          +
        </button>
        <button onClick={() => zoom(2, centre)} aria-label="Zoom out" disabled={span >= p.dayTo - p.dayFrom}>
          −
        </button>
        {Date.now() < p.dayTo && (
          <button onClick={() => p.onView(Math.max(p.dayFrom, Date.now() - 30 * 60e3), Math.min(p.dayTo, Date.now() + 60e3))}>
            Last 30 min
          </button>
        )}
        <button onClick={() => p.onView(p.dayFrom, p.dayTo)} disabled={span >= p.dayTo - p.dayFrom}>
          Whole day
        </button>
      </div>
      <div
        className="timeline-bar"
        ref={bar}
        role="slider"
        tabIndex={0}
        aria-label="Recording timeline"
        aria-valuemin={p.viewFrom}
        aria-valuemax={p.viewTo}
        aria-valuenow={p.playhead ?? cursor ?? p.viewFrom}
        aria-valuetext={shown !== null ? clock(shown) : p.playhead !== null ? clock(p.playhead) : 'no moment chosen'}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerLeave={() => !dragging.current && setHover(null)}
        onWheel={(e) => zoom(e.deltaY < 0 ? 0.7 : 1.4, timeAt(e.clientX))}
        onKeyDown={key}
        data-testid="timeline"
      >
        {p.periods
          .filter((r) => visible(r.start, r.end))
          .map((r) => (
            <span key={`p${r.segmentId}`} className="tl-rec" style={{ left: pct(Math.max(r.start, p.viewFrom)), width: width(r.start, r.end) }} />
          ))}
        {p.cells
          .filter((c) => c.motion && visible(c.start, c.end))
          .map((c) => (
            <span key={`m${c.id}`} className="tl-motion" style={{ left: pct(Math.max(c.start, p.viewFrom)), width: width(c.start, c.end) }} />
          ))}
        {p.cells
          .filter((c) => c.protected && visible(c.start, c.end))
          .map((c) => (
            <span key={`k${c.id}`} className="tl-protected" style={{ left: pct(Math.max(c.start, p.viewFrom)), width: width(c.start, c.end) }} />
          ))}
        {p.playhead !== null && visible(p.playhead, p.playhead + 1) && <span className="tl-playhead" style={{ left: pct(p.playhead) }} />}
        {shown !== null && (
          <span className="tl-hover" style={{ left: pct(shown) }}>
            <span>{clock(shown)}</span>
          </span>
        )}
      </div>
      <div className="timeline-ticks" aria-hidden="true">
        {ticks.map((t) => (
          <span key={t} style={{ left: pct(t) }}>
            {hm(t)}
          </span>
        ))}
      </div>
      <div className="legend" aria-hidden="true">
        <span className="tl-key rec" /> Recorded <span className="tl-key motion" /> Motion <span className="tl-key protected" /> Protected
      </div>
    </div>
  );
}
