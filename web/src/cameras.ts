// The camera list as every view wants it: not removed, sorted by name.
import { get } from './api';
import type { CameraView } from './types';

export async function listCameras(): Promise<CameraView[]> {
  const all = await get<CameraView[]>('/api/cameras');
  return all.filter((c) => !c.removed).sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
}
