// With login on: everything the sign-in page loads is public, first-run
// setup signs in, sign-out returns to the sign-in form, and the gate's own
// messages (wrong password, the wait after it) are shown as they come before
// a correct sign-in opens the wall again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, openBrowser, shot, sleep, startRecorder } from './support.mjs';

test('setup, sign-out and sign-in with login on', { timeout: 120000 }, async () => {
  const recorder = await startRecorder({ auth: true });
  const browser = await openBrowser();
  const password = 'correct horse battery';
  try {
    const { page } = browser;
    // The page before sign-in may only need the files the gate lets through.
    const requested = [];
    page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    const publicFiles = ['/', '/app.js', '/app.css', '/morvane.svg', '/terms.html', '/third-party.html', '/app.js.LEGAL.txt'];
    for (const path of publicFiles) {
      const res = await fetch(recorder.url + path);
      assert.equal(res.status, 200, `${path} must be served before sign-in`);
    }
    const legal = await (await fetch(`${recorder.url}/app.js.LEGAL.txt`)).text();
    for (const pkg of ['react', 'react-dom', 'hls.js']) assert.match(legal, new RegExp(`^${pkg} \\d`, 'm'));

    await page.goto(`${recorder.url}/`);
    await page.getByRole('heading', { name: 'Set up Morvane' }).waitFor();
    await shot(page, 'setup');
    const beforeSignIn = requested.filter((p) => !p.startsWith('/api/auth/'));
    assert.deepEqual(beforeSignIn.filter((p) => !publicFiles.includes(p)), [], 'only public files before sign-in');
    await page.getByLabel('Username').fill('keeper');
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Repeat password').fill(password);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByText('No cameras yet').waitFor();
    await page.getByText('keeper').waitFor();

    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in to Morvane' }).waitFor();
    const cookies = await browser.context.cookies();
    assert.ok(!cookies.some((c) => c.name === 'morvane_session' && c.value), 'the session cookie must be gone');

    const form = page.locator('form.signin');
    await form.getByLabel('Username').fill('keeper');
    await form.getByLabel('Password').fill('wrong password!');
    await form.getByRole('button', { name: 'Sign in' }).click();
    await form.getByText('Incorrect username or password').waitFor();
    await form.getByLabel('Password').fill(password);
    await form.getByRole('button', { name: 'Sign in' }).click();
    await form.getByText('Please wait a moment before trying again (retry in 2 s)').waitFor();
    await shot(page, 'sign-in-wait');

    await sleep(2100);
    await eventually('sign-in to succeed', 15000, async () => {
      if (await page.getByText('No cameras yet').isVisible()) return true;
      await form.getByRole('button', { name: 'Sign in' }).click();
      await sleep(1000);
      return page.getByText('No cameras yet').isVisible();
    });
    await page.reload();
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
  } finally {
    await browser.close();
    await recorder.stop();
  }
});
