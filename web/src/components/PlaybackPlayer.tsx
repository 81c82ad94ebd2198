// Recorded video from a chosen moment: the playlist of the window from that
// moment on, started at the moment itself (the first listed segment may
// begin earlier). It reports the wall-clock time and the segment at the
// playhead, read from the playlist's program date-times and fragment URLs.
import Hls, { ErrorTypes, type Fragment } from 'hls.js';
import { useEffect, useRef, useState } from 'react';
import { query, refusalOf } from '../api';
import { serialLoader } from './serialLoader';

const window_ = 3 * 3600 * 1000;

function segmentOf(frag: Fragment | null | undefined): string {
  const m = /\/api\/recordings\/([^/]+)\/stream\.m4s/.exec(frag?.url ?? '');
  return m ? decodeURIComponent(m[1]) : '';
}

export function PlaybackPlayer({
  cameraId,
  from,
  compatible,
  onPosition,
}: {
  cameraId: string;
  from: number;
  compatible: boolean;
  onPosition: (at: number, segmentId: string) => void;
}) {
  const video = useRef<HTMLVideoElement>(null);
  const [problem, setProblem] = useState('');
  const report = useRef(onPosition);
  report.current = onPosition;

  useEffect(() => {
    const el = video.current;
    if (!el) return;
    setProblem('');
    const url = `/api/cameras/${encodeURIComponent(cameraId)}/playback.m3u8${query({
      from,
      to: Math.min(from + window_, Date.now() + 60000),
      compatible: compatible ? 1 : undefined,
    })}`;
    if (!Hls.isSupported()) {
      setProblem('This browser cannot play recordings; download the original instead.');
      return;
    }
    // Requests one at a time (see serialLoader); a 503 then only comes from
    // another viewer's preparation, so it is retried soon rather than with
    // hls.js's growing back-off.
    const errorRetry = { maxNumRetry: 30, retryDelayMs: 500, maxRetryDelayMs: 2000, backoff: 'linear' as const };
    const hls = new Hls({
      maxBufferLength: 20,
      fLoader: serialLoader(),
      fragLoadPolicy: { default: { maxTimeToFirstByteMs: 45000, maxLoadTimeMs: 120000, timeoutRetry: null, errorRetry } },
    });
    let sought = false;
    hls.on(Hls.Events.LEVEL_LOADED, (_e, data) => {
      if (sought) return;
      sought = true;
      // Start at the chosen moment inside the first segment that holds it.
      const frags = data.details.fragments;
      const holder = frags.find((f) => f.programDateTime !== null && f.programDateTime + f.duration * 1000 > from) ?? frags[0];
      if (holder && holder.programDateTime !== null) {
        el.currentTime = holder.start + Math.max(0, from - holder.programDateTime) / 1000;
      }
      void el.play().catch(() => undefined);
    });
    let segment = '';
    hls.on(Hls.Events.FRAG_CHANGED, (_e, data) => {
      segment = segmentOf(data.frag);
    });
    hls.on(Hls.Events.ERROR, (_e, data) => {
      if (!data.fatal) return;
      if (data.type === ErrorTypes.MEDIA_ERROR) {
        hls.recoverMediaError();
        return;
      }
      void refusalOf(data.url ?? data.frag?.url ?? url).then((refusal) => setProblem(refusal?.message ?? 'Playback stopped. Choose the moment again.'));
    });
    hls.loadSource(url);
    hls.attachMedia(el);

    const tick = () => {
      const date = hls.playingDate;
      if (date) report.current(date.getTime(), segment);
    };
    el.addEventListener('timeupdate', tick);
    return () => {
      el.removeEventListener('timeupdate', tick);
      hls.destroy();
      el.removeAttribute('src');
      el.load();
    };
  }, [cameraId, from, compatible]);

  return (
    <div className="player">
      <video ref={video} controls muted playsInline aria-label="Recorded video" />
      {problem && <div className="player-note">{problem}</div>}
    </div>
  );
}
