// A camera's live HLS view. It plays the native profile (the camera's own
// video) and switches to the compatible profile (H.264 made by the recorder)
// when this browser cannot decode the camera's codec. While the recorder has
// no video yet, the server's reason is shown and the player retries.
import Hls, { ErrorTypes, type ErrorData } from 'hls.js';
import { useEffect, useRef, useState } from 'react';
import { refusalOf } from '../api';

type Profile = 'native' | 'compatible';

// HEVC needs the browser's decoder; H.264 plays everywhere MSE exists.
export function nativeDecodable(videoCodec: string): boolean {
  if (videoCodec !== 'hevc') return true;
  const ms = (window as { MediaSource?: typeof MediaSource }).MediaSource;
  return !!ms && ms.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"');
}

export function LivePlayer({ cameraId, videoCodec, label }: { cameraId: string; videoCodec: string; label: string }) {
  const video = useRef<HTMLVideoElement>(null);
  const [profile, setProfile] = useState<Profile>(() => (nativeDecodable(videoCodec) ? 'native' : 'compatible'));
  const [problem, setProblem] = useState('');
  const [attempt, setAttempt] = useState(0);
  const [playing, setPlaying] = useState(false);

  useEffect(() => {
    const el = video.current;
    if (!el) return;
    const url = `/api/cameras/${encodeURIComponent(cameraId)}/live/${profile}/index.m3u8`;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let closed = false;
    setPlaying(false);

    // hls.js does not keep error bodies; ask once more to learn the reason.
    const explainAndRetry = async () => {
      const refusal = await refusalOf(url);
      if (closed) return;
      if (refusal) setProblem(refusal.message);
      const delay = refusal?.retryAfter ? Math.max(1000, refusal.retryAfter * 1000) : 3000;
      retry = setTimeout(() => setAttempt((n) => n + 1), delay);
    };

    const onPlaying = () => {
      setPlaying(true);
      setProblem('');
    };
    el.addEventListener('playing', onPlaying);

    let hls: Hls | undefined;
    if (Hls.isSupported()) {
      hls = new Hls({ liveSyncDurationCount: 2, manifestLoadingMaxRetry: 2, backBufferLength: 30 });
      hls.on(Hls.Events.ERROR, (_e, data: ErrorData) => {
        if (!data.fatal) return;
        const codecTrouble =
          data.type === ErrorTypes.MEDIA_ERROR &&
          /codec|bufferAdd|incompatible/i.test(`${data.details} ${data.reason ?? ''}`);
        if (codecTrouble && profile === 'native') {
          setProfile('compatible');
          return;
        }
        if (data.type === ErrorTypes.MEDIA_ERROR) {
          hls?.recoverMediaError();
          return;
        }
        hls?.destroy();
        hls = undefined;
        void explainAndRetry();
      });
      hls.loadSource(url);
      hls.attachMedia(el);
    } else if (el.canPlayType('application/vnd.apple.mpegurl')) {
      el.src = url;
      el.addEventListener('error', () => void explainAndRetry(), { once: true });
    } else {
      setProblem('This browser cannot play live video.');
    }
    void el.play().catch(() => undefined);

    return () => {
      closed = true;
      clearTimeout(retry);
      el.removeEventListener('playing', onPlaying);
      hls?.destroy();
      el.removeAttribute('src');
      el.load();
    };
  }, [cameraId, profile, attempt]);

  return (
    <div className="player">
      <video ref={video} muted autoPlay playsInline aria-label={`Live view of ${label}`} data-profile={profile} />
      {!playing && <div className="player-note">{problem || 'Starting live view…'}</div>}
      {profile === 'compatible' && playing && <span className="player-tag">Compatible</span>}
    </div>
  );
}
