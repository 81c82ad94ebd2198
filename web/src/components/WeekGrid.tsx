// The week painter: 7 days × 24 hours, each hour "disabled", "motion" or
// "continuous". Hour slot = day × 24 + hour, Monday first. Pick a brush and
// click or drag over hours; a day or hour label paints its whole row or
// column.
import { useRef, useState } from 'react';
import type { HourMode } from '../types';

const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const modes: { id: HourMode; label: string }[] = [
  { id: 'continuous', label: 'Continuous' },
  { id: 'motion', label: 'Motion' },
  { id: 'disabled', label: 'Off' },
];

export function WeekGrid({ hours, onChange }: { hours: HourMode[]; onChange: (h: HourMode[]) => void }) {
  const [brush, setBrush] = useState<HourMode>('motion');
  const painting = useRef(false);

  const paint = (slots: number[]) => {
    if (slots.every((s) => hours[s] === brush)) return;
    const next = hours.slice();
    for (const s of slots) next[s] = brush;
    onChange(next);
  };

  return (
    <div className="week">
      <div className="row" role="radiogroup" aria-label="Brush">
        {modes.map((m) => (
          <button
            type="button"
            key={m.id}
            role="radio"
            aria-checked={brush === m.id}
            className={`brush mode-${m.id}${brush === m.id ? ' selected' : ''}`}
            onClick={() => setBrush(m.id)}
          >
            {m.label}
          </button>
        ))}
      </div>
      <div className="week-scroll">
        <table className="week-grid" onPointerUp={() => (painting.current = false)} onPointerLeave={() => (painting.current = false)}>
          <thead>
            <tr>
              <th />
              {Array.from({ length: 24 }, (_, h) => (
                <th key={h}>
                  <button type="button" className="hour-head" onClick={() => paint(days.map((_, d) => d * 24 + h))} aria-label={`Paint ${h}:00 on every day`}>
                    {h}
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {days.map((name, d) => (
              <tr key={name}>
                <th>
                  <button type="button" className="day-head" onClick={() => paint(Array.from({ length: 24 }, (_, h) => d * 24 + h))} aria-label={`Paint all of ${name}`}>
                    {name}
                  </button>
                </th>
                {Array.from({ length: 24 }, (_, h) => {
                  const slot = d * 24 + h;
                  return (
                    <td key={h}>
                      <button
                        type="button"
                        className={`slot mode-${hours[slot]}`}
                        aria-label={`${name} ${h}:00 ${hours[slot]}`}
                        data-slot={slot}
                        onPointerDown={(e) => {
                          (e.target as Element).releasePointerCapture?.(e.pointerId);
                          painting.current = true;
                          paint([slot]);
                        }}
                        onPointerEnter={() => painting.current && paint([slot])}
                        onKeyDown={(e) => {
                          if (e.key === ' ' || e.key === 'Enter') {
                            e.preventDefault();
                            paint([slot]);
                          }
                        }}
                      />
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
