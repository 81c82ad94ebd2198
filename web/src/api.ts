// The one door to the recorder's API: fetch with JSON bodies, and the
// server's {"error": "..."} text carried unchanged in ApiError so views can
// show it as it is. A 401 also tells the app to show the sign-in form.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly retryAfter: number,
  ) {
    super(message);
  }
}

const signedOutListeners = new Set<() => void>();

// Called whenever the server answers 401 (the session ended or never was).
export function onSignedOut(listener: () => void): () => void {
  signedOutListeners.add(listener);
  return () => signedOutListeners.delete(listener);
}

async function errorOf(res: Response): Promise<ApiError> {
  const retryAfter = Number(res.headers.get('Retry-After') ?? 0) || 0;
  let message = `${res.status} ${res.statusText}`.trim();
  const text = await res.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') message = body.error;
  } catch {
    if (text.trim()) message = text.trim();
  }
  return new ApiError(res.status, message, retryAfter);
}

const unreachable = () => new ApiError(0, 'Morvane cannot be reached. Check that the recorder is running.', 0);

async function send(method: string, path: string, body?: unknown): Promise<Response> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    throw unreachable();
  }
  if (res.status === 401 && !path.startsWith('/api/auth/')) signedOutListeners.forEach((l) => l());
  return res;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await send(method, path, body);
  if (!res.ok) throw await errorOf(res);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

// Why a GET is refused now, or null when it succeeds. For the media players,
// whose loaders keep the status but not the server's explanation.
export async function refusalOf(path: string): Promise<ApiError | null> {
  try {
    const res = await send('GET', path);
    if (res.ok) {
      void res.body?.cancel();
      return null;
    }
    return await errorOf(res);
  } catch (err) {
    return err instanceof ApiError ? err : unreachable();
  }
}

export const get = <T>(path: string) => request<T>('GET', path);
export const post = <T>(path: string, body: unknown = {}) => request<T>('POST', path, body);
export const put = <T>(path: string, body: unknown) => request<T>('PUT', path, body);
export const del = <T>(path: string) => request<T>('DELETE', path);

export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// A query string from defined values, for the list routes' ranges.
export function query(params: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}
