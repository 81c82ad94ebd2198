// The JSON shapes of the recorder's API that the interface reads and sends.

export interface CameraStatus {
  state: string;
  message: string;
  lastSegment: number;
  motionState: string;
  motionScore: number;
  motionBox: number[];
  motionLastFrame: number;
  motionSource?: string;
  motionActiveEngine?: string;
  cameraMotion?: string;
}

export interface Camera {
  id: string;
  name: string;
  removed?: boolean;
  mode: 'continuous' | 'motion' | 'disabled';
  scheduleId?: string;
  audio: boolean;
  motion: boolean;
  motionEngine: string;
  motionFallback?: string;
  onvifDeviceUrl?: string;
  onvifSourceToken?: string;
  motionMinArea: number;
  motionConfirm: number;
  sensitivity: number;
  zones: boolean[];
  pre: number;
  post: number;
  videoCodec: string;
  audioCodec: string;
  width: number;
  height: number;
}

export interface CameraView extends Camera {
  status: CameraStatus;
  hasSub: boolean;
  effectiveMode: string;
  scheduleName?: string;
}

export interface Retention {
  days: number;
  maxGB: number;
  forever: boolean;
}

export interface Status {
  storageBytes: number;
  freeBytes: number;
  storageBlocked: string;
  archiveError: string;
  synthetic: boolean;
  cameras: number;
  retention: Retention;
  unreadLogs: number;
  motionEventsLastHour: number | null;
  hotBytes: number;
  coldBytes: number;
  scheduleTimezone: string;
  relayReady: boolean;
}

export interface AuthStatus {
  enabled: boolean;
  setupRequired: boolean;
  authenticated: boolean;
  username: string;
}

export interface Segment {
  id: string;
  cameraId: string;
  start: number;
  end: number;
  size: number;
  protected: boolean;
  retained: boolean;
}

export interface MotionEvent {
  id: string;
  cameraId: string;
  start: number;
  end: number;
  score: number;
  segmentId: string;
}

export interface RecordingPeriod {
  segmentId: string;
  start: number;
  end: number;
  size: number;
}

export interface TimelineCell {
  id: string;
  start: number;
  end: number;
  protected: boolean;
  motion: boolean;
}

export type HourMode = 'disabled' | 'motion' | 'continuous';

export interface Schedule {
  id: string;
  name: string;
  timezone: string;
  hours: HourMode[];
  revision: number;
}

export interface MotionEngine {
  id: string;
  name: string;
  available: boolean;
  experimental?: boolean;
}

export interface ActivityEntry {
  id: number;
  created: number;
  lastSeen: number;
  occurrences: number;
  level: 'info' | 'warning' | 'error';
  category: string;
  message: string;
  cameraId: string;
  cameraName: string;
  segmentId: string;
  readAt: number;
  archivedAt: number;
  resolvedAt: number;
  resolution: string;
  hasOriginal: boolean;
}

export interface ActivityPage {
  items: ActivityEntry[];
  hasMore: boolean;
  unread: number;
  observedAt: number;
}

export interface CleanupSummary {
  count: number;
  bytes: number;
  duration: number;
  protectedCount: number;
  protectedBytes: number;
}
