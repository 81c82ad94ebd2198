// The live wall plays the demo camera: the tile's video decodes pictures
// that change over time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, openBrowser, shot, sleep, startRecorder, videoSample } from './support.mjs';

test('the live wall shows decoded, moving video of the demo camera', { timeout: 180000 }, async () => {
  const recorder = await startRecorder({ synthetic: true });
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.goto(`${recorder.url}/`);
    const card = page.locator('.camera-card[data-camera="demo"]');
    await card.getByText('Studio · synthetic').waitFor();
    const video = card.locator('video');
    await eventually('live video to play', 90000, async () =>
      video.evaluate((v) => v.readyState >= 2 && v.currentTime > 0.5 && v.videoWidth > 0),
    );
    assert.equal(await video.getAttribute('data-profile'), 'native');

    // The demo clip loops 30 s of plain blue and 8 s of a moving pattern:
    // wait for two different pictures of the pattern.
    const seen = new Set();
    await eventually('two different pictures of the moving pattern', 90000, async () => {
      const s = await videoSample(video);
      if (s.spread > 40) seen.add(s.sum);
      if (seen.size >= 2) return true;
      await sleep(250);
      return false;
    });
    await assert.doesNotReject(card.locator('.badge[data-state="recording"]').waitFor({ timeout: 20000 }));
    await shot(page, 'wall');

    await page.setViewportSize({ width: 390, height: 844 });
    await shot(page, 'wall-phone');
  } finally {
    await browser.close();
    await recorder.stop();
  }
});
