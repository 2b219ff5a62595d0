// The page with an FFmpeg program missing: it says so at once, before any job, a real start is
// refused with the same words, and the program put back (no restart) clears both.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, lowBitrateClip, removeDir, startProgram, tempDir, waitUntil } from './klipsor.mjs';

let browser;
let work;

before(async () => {
  work = tempDir('kl-page-tools-');
  lowBitrateClip(path.join(work, 'Видео', 'клип.mp4'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  removeDir(work);
});

test('a missing FFmpeg is named on the page at once and refuses a real start until it is back', async (t) => {
  const missing = path.join(work, 'программы', 'ffmpeg');
  const prog = await startProgram({ env: { FFMPEG_BIN: missing } });
  const page = await browser.context.newPage();
  const scriptErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(e.message));
  t.after(async () => {
    await page.close();
    await prog.stop();
  });
  await page.goto(prog.url);
  const banner = page.locator('#tools-problem');
  await banner.waitFor({ state: 'visible' });
  const said = (await banner.innerText()).trim();
  assert.match(said, /^Не найдена программа FFmpeg/);
  assert.ok(said.includes(missing) && said.includes('FFMPEG_BIN'), said);
  assert.ok(!said.includes('FFprobe'), said);

  await page.fill('#folder', path.join(work, 'Видео'));
  await page.click('#start');
  await waitUntil('the refusal on the page', async () => (await page.locator('#job-message').innerText()).trim() === said);
  assert.equal((await prog.progress()).running, false);

  // The program put back where it was looked for: the next look (the page shown again) and the
  // next start find it.
  fs.mkdirSync(path.dirname(missing), { recursive: true });
  fs.symlinkSync(process.env.KL_TEST_FFMPEG || '/usr/bin/ffmpeg', missing);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await banner.waitFor({ state: 'hidden' });
  await page.click('#start');
  await waitUntil('the job to end', async () => (await prog.progress()).finished);
  assert.match(prog.log(), /worker старт: 1 файлов/);
  assert.deepEqual(scriptErrors, [], 'the page script threw');
});
