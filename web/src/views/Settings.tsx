// Settings: cameras, weekly schedules and storage, each a list beside the
// editor of the chosen item (stacked on a phone).
import { useState } from 'react';
import { get } from '../api';
import { listCameras } from '../cameras';
import { StatusBadge } from '../components/StatusBadge';
import { usePoll } from '../poll';
import { href } from '../route';
import type { AuthStatus, Schedule } from '../types';
import { AccountSettings } from './AccountSettings';
import { CameraForm } from './CameraForm';
import { ScheduleEditor } from './ScheduleEditor';
import { StorageSettings } from './StorageSettings';

const tabs = [
  { id: 'cameras', label: 'Cameras' },
  { id: 'schedules', label: 'Schedules' },
  { id: 'storage', label: 'Storage' },
  { id: 'account', label: 'Account' },
];

export function Settings({ tab, id, auth }: { tab: string; id?: string; auth: AuthStatus }) {
  const cameras = usePoll(listCameras, 0);
  const schedules = usePoll(() => get<Schedule[]>('/api/schedules'), 0);
  const [reloads, setReloads] = useState(0);

  const list = cameras.value ?? [];
  let body;
  if (tab === 'schedules') {
    const schedule = schedules.value?.find((s) => s.id === id);
    body = (
      <div className="split">
        <nav className="list" aria-label="Schedules">
          <a className="button primary" href={href({ view: 'settings', tab, id: 'new' })}>
            New schedule
          </a>
          {schedules.value?.map((s) => (
            <a key={s.id} href={href({ view: 'settings', tab, id: s.id })} aria-current={s.id === id ? 'page' : undefined}>
              {s.name}
              <span className="muted">{s.timezone}</span>
            </a>
          ))}
          {schedules.error && <p className="error">{schedules.error}</p>}
        </nav>
        {id && cameras.value && (id === 'new' || schedule) ? (
          <ScheduleEditor
            key={`${id}:${reloads}`}
            schedule={schedule}
            cameras={list}
            onSaved={(s) => {
              void schedules.refresh();
              void cameras.refresh();
              if (!schedule) location.hash = href({ view: 'settings', tab, id: s.id });
            }}
            onReload={async () => {
              await Promise.all([schedules.refresh(), cameras.refresh()]);
              setReloads((n) => n + 1);
            }}
          />
        ) : (
          <p className="muted">Choose a schedule or create one. A schedule decides, hour by hour, whether its cameras record continuously, on motion or not at all.</p>
        )}
      </div>
    );
  } else if (tab === 'account') {
    body = <AccountSettings auth={auth} />;
  } else if (tab === 'storage') {
    body = <StorageSettings cameras={list} />;
  } else {
    const camera = list.find((c) => c.id === id);
    body = (
      <div className="split">
        <nav className="list" aria-label="Cameras">
          <a className="button primary" href={href({ view: 'settings', tab: 'cameras', id: 'new' })}>
            Add camera
          </a>
          {list.map((c) => (
            <a key={c.id} href={href({ view: 'settings', tab: 'cameras', id: c.id })} aria-current={c.id === id ? 'page' : undefined}>
              {c.name}
              <StatusBadge camera={c} />
            </a>
          ))}
          {cameras.error && <p className="error">{cameras.error}</p>}
        </nav>
        {id === 'new' || camera ? (
          <CameraForm
            key={id}
            camera={camera}
            onSaved={(c) => {
              void cameras.refresh();
              if (!camera) location.hash = href({ view: 'settings', tab: 'cameras', id: c.id });
            }}
          />
        ) : (
          <p className="muted">{cameras.value ? 'Choose a camera or add one.' : 'Loading cameras…'}</p>
        )}
      </div>
    );
  }

  return (
    <div>
      <h1 className="sr-only">Settings</h1>
      <nav className="tabs" aria-label="Settings">
        {tabs.map((t) => (
          <a key={t.id} href={href({ view: 'settings', tab: t.id })} aria-current={t.id === tab ? 'page' : undefined}>
            {t.label}
          </a>
        ))}
      </nav>
      {body}
    </div>
  );
}
