// The week editor saves what was painted, and a save over a revision that
// changed meanwhile is refused with the recorder's explanation and a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, eventually, openBrowser, shot, startRecorder } from './support.mjs';

test('the schedule editor saves, and a stale revision shows the conflict', { timeout: 120000 }, async () => {
  const recorder = await startRecorder();
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.goto(`${recorder.url}/#/settings/schedules/new`);
    const form = page.getByRole('form', { name: 'New schedule' });
    await form.locator('input[name="name"]').fill('Office hours');
    await form.locator('input[name="timezone"]').fill('Europe/Berlin');
    await form.getByRole('radio', { name: 'Motion' }).click();
    await form.locator('[data-slot="9"]').click(); // Monday 09:00
    await form.getByRole('radio', { name: 'Off' }).click();
    await form.getByRole('button', { name: 'Paint all of Sun' }).click();
    await form.getByRole('button', { name: 'Create schedule' }).click();

    const saved = await eventually('the schedule to be stored', 10000, async () => (await api(recorder, 'GET', '/api/schedules')).body[0]);
    assert.equal(saved.name, 'Office hours');
    assert.equal(saved.timezone, 'Europe/Berlin');
    assert.equal(saved.revision, 1);
    const expected = Array.from({ length: 168 }, (_, s) => (s === 9 ? 'motion' : s >= 144 ? 'disabled' : 'continuous'));
    assert.deepEqual(saved.hours, expected);

    // The editor now shows the stored schedule; someone else saves it first.
    const editor = page.getByRole('form', { name: 'Edit schedule Office hours' });
    await editor.waitFor();
    const other = await api(recorder, 'PUT', `/api/schedules/${saved.id}`, { ...saved, name: 'Night shift' });
    assert.equal(other.status, 200);

    await editor.getByRole('radio', { name: 'Continuous' }).click();
    await editor.locator('[data-slot="150"]').click();
    await editor.getByRole('button', { name: 'Save schedule' }).click();
    await editor.getByText('Schedule changed elsewhere. Reload before saving.', { exact: true }).waitFor();
    await shot(page, 'schedule-conflict');
    const after = (await api(recorder, 'GET', '/api/schedules')).body[0];
    assert.equal(after.revision, 2);
    assert.equal(after.hours[150], 'disabled', 'the stale save must change nothing');

    await editor.getByRole('button', { name: 'Reload schedule' }).click();
    await page.getByRole('form', { name: 'Edit schedule Night shift' }).locator('input[name="name"]').waitFor();
    assert.equal(await page.locator('form input[name="name"]').inputValue(), 'Night shift');
  } finally {
    await browser.close();
    await recorder.stop();
  }
});
