// The activity log: newest first, page by page, filtered to unread problems
// or to the archive. Marking read sends the "observedAt" of the page the
// user saw, so an entry that arrived after it is never marked unseen.
import { useCallback, useEffect, useState } from 'react';
import { get, messageOf, post, put, query } from '../api';
import { statusChanged } from '../components/Header';
import { dateTime } from '../format';
import { href } from '../route';
import type { ActivityEntry, ActivityPage } from '../types';

type Filter = 'all' | 'unread' | 'archived';

export function Activity() {
  const [filter, setFilter] = useState<Filter>('all');
  const [category, setCategory] = useState('');
  const [items, setItems] = useState<ActivityEntry[]>([]);
  const [page, setPage] = useState<ActivityPage | null>(null);
  const [error, setError] = useState('');

  const params = (before?: number) =>
    query({ before, unread: filter === 'unread' ? 1 : undefined, archived: filter === 'archived' ? 1 : undefined });

  const load = useCallback(async () => {
    try {
      const p = await get<ActivityPage>(`/api/logs${params()}`);
      setPage(p);
      setItems(p.items);
      setError('');
    } catch (err) {
      setError(messageOf(err));
    }
  }, [filter]);

  useEffect(() => {
    void load();
  }, [load]);

  async function more() {
    const last = items[items.length - 1];
    if (!last) return;
    try {
      const p = await get<ActivityPage>(`/api/logs${params(last.id)}`);
      setItems((list) => [...list, ...p.items]);
      setPage((old) => (old ? { ...old, hasMore: p.hasMore, unread: p.unread } : p));
    } catch (err) {
      setError(messageOf(err));
    }
  }

  async function change(action: () => Promise<unknown>) {
    try {
      await action();
      statusChanged.dispatchEvent(new Event('change'));
      await load();
    } catch (err) {
      setError(messageOf(err));
    }
  }

  const observedAt = page?.observedAt ?? 0;
  const markRead = (e: ActivityEntry, read: boolean) => change(() => put(`/api/logs/${e.id}/read`, { read, observedAt }));
  const archive = (e: ActivityEntry, archived: boolean) => change(() => put(`/api/logs/${e.id}/archive`, { archived }));
  const markAll = () => change(() => post('/api/logs/read', { read: true, through: items[0]?.id ?? 0, observedAt }));

  const categories = [...new Set(items.map((e) => e.category))].sort();
  const shown = category ? items.filter((e) => e.category === category) : items;

  return (
    <section className="activity">
      <div className="title-row">
        <h1>Activity</h1>
        <span className="muted">{page ? `${page.unread} unread` : ''}</span>
        <span className="spacer" />
        <button onClick={() => void markAll()} disabled={!items.length || filter === 'archived'}>
          Mark all read
        </button>
      </div>
      <div className="row filters">
        <div role="group" aria-label="Show">
          {(['all', 'unread', 'archived'] as Filter[]).map((f) => (
            <button key={f} className={filter === f ? 'selected' : ''} aria-pressed={filter === f} onClick={() => setFilter(f)}>
              {f === 'all' ? 'All' : f === 'unread' ? 'Unread problems' : 'Archived'}
            </button>
          ))}
        </div>
        <select aria-label="Category" value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="">All categories</option>
          {categories.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {page && shown.length === 0 && <p className="muted">Nothing here.</p>}
      <ul className="log">
        {shown.map((e) => {
          const unread = !e.readAt && e.level !== 'info' && !e.archivedAt;
          return (
            <li key={e.id} className={`entry level-${e.level}${unread ? ' unread' : ''}`}>
              <div className="entry-head">
                <span className={`badge level-${e.level}`}>{e.level}</span>
                <span className="muted">{e.category}</span>
                {e.cameraName && e.cameraId && <a href={href({ view: 'camera', id: e.cameraId })}>{e.cameraName}</a>}
                <span className="spacer" />
                <time className="muted" dateTime={new Date(e.lastSeen).toISOString()}>
                  {dateTime(e.lastSeen)}
                  {e.occurrences > 1 && ` · ${e.occurrences}×`}
                </time>
              </div>
              <p>{e.message}</p>
              {e.resolvedAt > 0 && (
                <p className="resolved">
                  Resolved {dateTime(e.resolvedAt)}: {e.resolution}
                </p>
              )}
              <div className="row">
                {e.hasOriginal && (
                  <a className="button" href={`/api/recordings/${encodeURIComponent(e.segmentId)}/original`} download>
                    Download original
                  </a>
                )}
                {!e.archivedAt && (
                  <button onClick={() => void markRead(e, !e.readAt)}>{e.readAt ? 'Mark unread' : 'Mark read'}</button>
                )}
                <button onClick={() => void archive(e, !e.archivedAt)}>{e.archivedAt ? 'Restore' : 'Archive'}</button>
              </div>
            </li>
          );
        })}
      </ul>
      {page?.hasMore && <button onClick={() => void more()}>Show older entries</button>}
    </section>
  );
}
