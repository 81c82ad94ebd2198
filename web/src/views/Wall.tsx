// The live wall: every camera in a grid with its live view, state badge,
// status message and motion indicator; a card opens the camera's page.
import { listCameras } from '../cameras';
import { LivePlayer } from '../components/LivePlayer';
import { MotionDot, StatusBadge } from '../components/StatusBadge';
import { usePoll } from '../poll';
import { href } from '../route';

export function Wall() {
  const cameras = usePoll(listCameras, 3000);
  if (!cameras.value) return <p className="muted">{cameras.error || 'Loading cameras…'}</p>;
  if (cameras.value.length === 0) {
    return (
      <section className="empty card">
        <h1>No cameras yet</h1>
        <p>Add your first camera with its RTSP address; Morvane checks the stream before saving it.</p>
        <a className="button primary" href={href({ view: 'settings', tab: 'cameras', id: 'new' })}>
          Add a camera
        </a>
      </section>
    );
  }
  return (
    <section aria-label="Live cameras">
      {cameras.error && <p className="error">{cameras.error}</p>}
      <div className="wall">
        {cameras.value.map((c) => (
          <article className="camera-card" key={c.id} data-camera={c.id}>
            <a className="card-media" href={href({ view: 'camera', id: c.id })} aria-label={`Open ${c.name}`}>
              <LivePlayer cameraId={c.id} videoCodec={c.videoCodec} label={c.name} />
            </a>
            <div className="card-body">
              <div className="card-title">
                <a href={href({ view: 'camera', id: c.id })}>{c.name}</a>
                <StatusBadge camera={c} />
              </div>
              <div className="card-meta">
                <span className="muted">{c.status?.message || '\u00a0'}</span>
                <MotionDot camera={c} />
              </div>
            </div>
          </article>
        ))}
      </div>
    </section>
  );
}
