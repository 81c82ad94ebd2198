// The recording-state badge of a camera and its motion indicator.
import type { CameraView } from '../types';

const labels: Record<string, string> = {
  recording: 'Recording',
  buffering: 'Buffering',
  connecting: 'Connecting',
  reconnecting: 'Reconnecting',
  storage_full: 'Storage full',
  disabled: 'Disabled',
  error: 'Error',
};

export function StatusBadge({ camera }: { camera: CameraView }) {
  const state = camera.status?.state || 'connecting';
  return (
    <span className={`badge state-${state}`} title={camera.status?.message || undefined} data-state={state}>
      {labels[state] ?? state}
    </span>
  );
}

// Whether the last analysed picture showed motion: the frame-difference
// engine decides by its score against the sensitivity threshold, the helper
// engines report a box, and camera events report their own state.
export function motionActive(camera: CameraView): boolean {
  const s = camera.status;
  if (!s || !camera.motion) return false;
  if (s.motionSource === 'onvif') return s.cameraMotion === 'active';
  if (s.motionState !== 'analyzing') return false;
  if (Date.now() - (s.motionLastFrame || 0) > 5000) return false;
  if (camera.motionEngine === 'difference') return s.motionScore >= 0.5 + (100 - camera.sensitivity) * 0.12;
  return (s.motionBox ?? []).some((v) => v > 0);
}

export function MotionDot({ camera }: { camera: CameraView }) {
  if (!camera.motion) return null;
  const active = motionActive(camera);
  return (
    <span className={`motion-dot${active ? ' active' : ''}`} title={`Motion detection: ${camera.status?.motionState || 'starting'}`}>
      <span aria-hidden="true" />
      {active ? 'Motion' : camera.status?.motionState || 'starting'}
    </span>
  );
}
