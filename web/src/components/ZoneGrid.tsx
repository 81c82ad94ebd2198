// The 8 × 6 motion zone editor over the camera's latest picture. Cells are
// numbered row by row (cell = row × 8 + column); a lit cell is watched.
// Click toggles a cell; dragging paints the value of the first cell touched.
import { useRef, useState } from 'react';

const cols = 8;
const rows = 6;

export function ZoneGrid({ zones, onChange, preview }: { zones: boolean[]; onChange: (z: boolean[]) => void; preview?: string }) {
  const paint = useRef<boolean | null>(null);
  const [missing, setMissing] = useState(false);

  const set = (i: number, value: boolean) => {
    if (zones[i] === value) return;
    const next = zones.slice();
    next[i] = value;
    onChange(next);
  };

  return (
    <div className="zones">
      <div className="zone-grid" onPointerUp={() => (paint.current = null)} onPointerLeave={() => (paint.current = null)}>
        {preview && !missing ? <img src={preview} alt="" onError={() => setMissing(true)} /> : <div className="zone-blank">No picture yet</div>}
        <div className="zone-cells" role="group" aria-label="Motion zones">
          {Array.from({ length: cols * rows }, (_, i) => (
            <button
              type="button"
              key={i}
              className={zones[i] ? 'on' : 'off'}
              aria-pressed={!!zones[i]}
              aria-label={`Zone row ${Math.floor(i / cols) + 1} column ${(i % cols) + 1}`}
              onPointerDown={(e) => {
                e.preventDefault();
                // Touch captures the pointer in the first cell; release it so
                // the drag reaches the others.
                (e.target as Element).releasePointerCapture?.(e.pointerId);
                paint.current = !zones[i];
                set(i, paint.current);
              }}
              onPointerEnter={() => paint.current !== null && set(i, paint.current)}
              onKeyDown={(e) => {
                if (e.key === ' ' || e.key === 'Enter') {
                  e.preventDefault();
                  set(i, !zones[i]);
                }
              }}
            />
          ))}
        </div>
      </div>
      <div className="row">
        <button type="button" onClick={() => onChange(Array(48).fill(true))}>
          Watch everything
        </button>
        <button type="button" onClick={() => onChange(zones.map((z) => !z))}>
          Invert
        </button>
        <span className="muted">{zones.filter(Boolean).length} of 48 cells watched</span>
      </div>
    </div>
  );
}
