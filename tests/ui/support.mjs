// Shared pieces of the browser tests: a recorder of our own on free ports in
// a temporary directory, Debian's Chromium through playwright-core, and
// polling with a deadline. Every process a test starts is stopped by its own
// id when the test ends.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(repo, 'web/package.json'));
const { chromium } = require('playwright-core');

const binDir = process.env.MORVANE_BIN_DIR || join(repo, 'bin');
const webDir = process.env.MORVANE_WEB_DIR || join(repo, 'web/dist');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls cond every 200 ms until it returns a truthy value, which is returned;
// throws with the last error or `what` when the deadline passes.
export async function eventually(what, limitMs, cond) {
  const until = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await cond();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(200);
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// Starts bin/nvr with its own data directory and relay ports; resolves once
// /healthz answers 200 (the relay is up and the HTTP front serves).
export async function startRecorder({ synthetic = false, auth = false } = {}) {
  readFileSync(join(webDir, 'index.html')); // a clear failure when the interface was not built
  const dir = mkdtempSync(join(tmpdir(), 'morvane-ui-'));
  mkdirSync(join(dir, 'data'));
  const port = await freePort();
  const addr = async () => `127.0.0.1:${await freePort()}`;
  const args = ['-data', join(dir, 'data'), '-listen', `127.0.0.1:${port}`, '-web', webDir, '-go2rtc', join(binDir, 'go2rtc'),
    '-relay-http', await addr(), '-relay-rtsp', await addr(), '-relay-webrtc', await addr()];
  if (synthetic) args.push('-synthetic');
  if (auth) args.push('-auth');
  const log = openSync(join(dir, 'nvr.log'), 'w');
  const proc = spawn(join(binDir, 'nvr'), args, { cwd: repo, stdio: ['ignore', log, log], env: { ...process.env, MORVANE_AUTH: '' } });
  const exited = new Promise((r) => proc.once('exit', r));
  const url = `http://127.0.0.1:${port}`;
  const recorder = {
    url,
    dir,
    log: () => readFileSync(join(dir, 'nvr.log'), 'utf8'),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 15000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await eventually('the recorder to serve', 60000, async () => {
      if (proc.exitCode !== null) throw new Error(`nvr exited: ${recorder.log()}`);
      return (await fetch(`${url}/healthz`)).ok;
    });
  } catch (err) {
    await recorder.stop();
    throw err;
  }
  return recorder;
}

// JSON API calls from the test itself (same origin rules do not apply: no
// Origin header is sent by Node's fetch).
export async function api(recorder, method, path, body) {
  const res = await fetch(recorder.url + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// Debian's Chromium, headless, in a fresh profile directory.
export async function openBrowser({ viewport = { width: 1280, height: 860 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'morvane-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a screenshot when MORVANE_UI_SHOTS names a directory (kept outside
// the repository), so the views can be looked at after a run.
export async function shot(page, name) {
  const dir = process.env.MORVANE_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

// A checksum of the video's current picture, drawn into a canvas, with the
// picture's brightness spread so a black or blank frame can be told apart.
export async function videoSample(locator) {
  return locator.evaluate((video) => {
    const c = document.createElement('canvas');
    c.width = 160;
    c.height = 90;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(video, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    let min = 255;
    let max = 0;
    for (let i = 0; i < d.length; i += 4) {
      const y = (d[i] + d[i + 1] + d[i + 2]) / 3;
      sum = (sum * 31 + d[i] * 7 + d[i + 1] * 3 + d[i + 2]) % 1000000007;
      min = Math.min(min, y);
      max = Math.max(max, y);
    }
    return { sum, spread: max - min, time: video.currentTime };
  });
}
