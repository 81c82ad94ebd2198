// Adding a camera shows the recorder's own refusal at the stream address
// field: the validation message for a non-RTSP address, and the probe's
// message for an address nobody answers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, freePort, openBrowser, shot, startRecorder } from './support.mjs';

test('adding a camera shows validation and probe errors at the address field', { timeout: 120000 }, async () => {
  const recorder = await startRecorder();
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.goto(`${recorder.url}/#/settings/cameras/new`);
    const form = page.getByRole('form', { name: 'Add a camera' });
    await form.locator('input[name="name"]').fill('Driveway');
    const urlError = form.locator('.field:has(input[name="url"]) .field-error');

    await form.locator('input[name="url"]').fill('http://192.0.2.1/stream');
    await form.getByRole('button', { name: 'Add camera' }).click();
    await urlError.getByText('enter a valid rtsp:// or rtsps:// URL', { exact: true }).waitFor();

    const closed = await freePort();
    await form.locator('input[name="url"]').fill(`rtsp://127.0.0.1:${closed}/stream1`);
    await form.getByRole('button', { name: 'Add camera' }).click();
    await urlError
      .getByText('stream unavailable: check the RTSP URL, camera power and LAN connection', { exact: true })
      .waitFor({ timeout: 60000 });
    await shot(page, 'camera-add-error');

    const cameras = await api(recorder, 'GET', '/api/cameras');
    assert.deepEqual(cameras.body, [], 'a refused camera must not be saved');
  } finally {
    await browser.close();
    await recorder.stop();
  }
});
