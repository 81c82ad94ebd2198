// A recording of the demo camera plays when its span is chosen on the
// camera page's timeline.
import { test } from 'node:test';
import { api, eventually, openBrowser, shot, sleep, startRecorder } from './support.mjs';

test('a recording plays from the timeline', { timeout: 240000 }, async () => {
  const recorder = await startRecorder({ synthetic: true });
  const browser = await openBrowser();
  try {
    const { page } = browser;
    // Enough footage that the chosen moment lies well inside it.
    await eventually('30 s of recordings', 120000, async () => {
      const periods = (await api(recorder, 'GET', '/api/cameras/demo/recording-periods')).body;
      return periods.some((p) => p.end - p.start >= 30000);
    });
    await page.goto(`${recorder.url}/#/camera/demo`);
    const bar = page.getByTestId('timeline');
    const span = bar.locator('.tl-rec').first();
    await span.waitFor();

    // Zoom in around the recorded span with the wheel, then click its middle.
    const middle = async () => {
      await span.waitFor();
      const box = await span.boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2, width: box.width };
    };
    for (let i = 0; i < 20; i++) {
      const m = await middle();
      if (m.width > 200) break;
      await page.mouse.move(m.x, m.y);
      await page.mouse.wheel(0, -100);
      await sleep(100);
    }
    await eventually('the timeline to load the zoomed window', 20000, async () => (await middle()).width > 100);
    const m = await middle();
    await page.mouse.click(m.x, m.y);

    const video = page.locator('video[aria-label="Recorded video"]');
    await eventually('recorded video to play', 60000, async () =>
      video.evaluate((v) => v.readyState >= 2 && v.videoWidth > 0 && !v.paused && v.currentTime > 0),
    );
    // Decoded frames keep coming and the playhead moves (the demo clip is a
    // plain picture most of the time, so pixels alone prove little here).
    const progress = () => video.evaluate((v) => ({ time: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames }));
    const first = await progress();
    await eventually('playback to advance', 30000, async () => {
      const now = await progress();
      return now.time > first.time + 1 && now.frames > first.frames + 5;
    });
    await page.getByText(/^Playing \d/).waitFor();
    await page.getByRole('link', { name: 'Download original' }).waitFor();
    await shot(page, 'camera-playback');
  } finally {
    await browser.close();
    await recorder.stop();
  }
});
