// The page's account of the disk in chromium against the real program: after a real job the
// drive's free space as the drive itself gives it, where the originals are and what they hold,
// their removal on request (asked once) and its result; after a scan, the originals a folder holds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, losslessClip, lowBitrateClip, pageSession, removeDir, shotPath, tempDir, waitUntil } from './klipsor.mjs';

let browser;
let work;
let drive;       // where the job folders lie: a tmpfs of their own when it can be mounted (root)
let ownDrive = false;

before(async () => {
  work = tempDir('kl-space-');
  drive = path.join(work, 'drive');
  fs.mkdirSync(drive);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'tmpfs', drive], { stdio: 'ignore' });
    ownDrive = true;
  } catch { /* not root: the shared drive, whose free space others change meanwhile */ }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (ownDrive) execFileSync('umount', ['-l', drive], { stdio: 'ignore' });
  removeDir(work);
});

const session = (t) => pageSession(browser, t, { watchStreams: false });

// The page's own form of a size, with its non-breaking space.
function bytesText(b) {
  const n = (x, p) => x.toFixed(p).replace('.', ',');
  if (b >= 1073741824) return `${n(b / 1073741824, 2)}\u00a0ГБ`;
  if (b >= 1048576) return `${n(b / 1048576, 1)}\u00a0МБ`;
  return `${n(b / 1024, 0)}\u00a0КБ`;
}
const freeBytes = (dir) => { const s = fs.statfsSync(dir); return s.bavail * s.bsize; };
const text = (page, selector) => page.locator(selector).innerText();
const exists = (p) => fs.existsSync(p);

describe('the disk and the set-aside originals', () => {
  test('after a job the page shows the drive\'s real free space and where the originals are, and frees them on request', async (t) => {
    const { prog, page } = await session(t);
    const dir = path.join(drive, 'Видео');
    const names = ['Море.mp4', path.join('Дача', 'Сад.mp4')];
    for (const n of names) losslessClip(path.join(dir, n));
    const originals = names.reduce((sum, n) => sum + fs.statSync(path.join(dir, n)).size, 0);

    // Without a recycle bin the mode says what it does.
    assert.equal((await text(page, 'label[for=mode-trash]')).trim(), 'В папку _TRASH_Клипсор');
    await page.fill('#folder', dir);
    await page.fill('#threshold', '1');
    await page.fill('#bitrate', '1');
    await page.selectOption('#preset', 'ultrafast');
    await page.check('#mode-trash');
    await page.click('#start');
    await page.locator('body[data-end=done]').waitFor({ timeout: 120000 });
    await page.locator('#originals-box').waitFor();

    // The end never claims free space: the originals still hold theirs, and the page says where.
    const message = await text(page, '#job-message');
    assert.doesNotMatch(message, /освобожден/i);
    assert.match(message, /новые файлы легче оригиналов на \d+,\d МБ/);
    assert.equal(await text(page, '#space-kept'), `Оригиналы (2\u00a0файла, ${bytesText(originals)}) лежат в папке ` +
                 '«_TRASH_Клипсор» — место освободится, когда вы их удалите.');
    const space = (await prog.progress()).space;
    assert.equal(space.trash_folder.files, 2);
    assert.equal(space.trash_folder.bytes, originals);
    const disk = await text(page, '#space-disk');
    const shown = disk.match(/в начале задания (.+), в конце (.+) \(/);
    assert.ok(shown, disk);
    assert.equal(shown[1], bytesText(space.free_before));
    assert.equal(shown[2], bytesText(space.free_after));
    if (ownDrive) assert.equal(space.free_after, freeBytes(dir), 'the end figure is the drive\'s');
    else assert.ok(Math.abs(space.free_after - freeBytes(dir)) < 0.02 * freeBytes(dir), 'the end figure is the drive\'s');
    await page.screenshot({ path: shotPath('space-after-job.png'), fullPage: true });

    // The folder of the originals opens in the file manager: a stand-in on the program's PATH notes it.
    const noted = path.join(work, 'opened.txt');
    const opener = path.join(prog.home, 'empty', 'xdg-open');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s' "$1" > '${noted}'\n`, { mode: 0o755 });
    assert.equal(await page.locator('#originals-folders li').count(), 1);
    await page.click('#originals-folders button');
    await waitUntil('the file manager on the trash folder', () => exists(noted) &&
      fs.readFileSync(noted, 'utf8') === path.join(dir, '_TRASH_Клипсор'));

    // Asked once, naming the count, the size and that it cannot be undone; declined, nothing goes.
    const button = `Удалить оригиналы и освободить ${bytesText(originals)}`;
    assert.equal(await text(page, '#reclaim'), button);
    await page.click('#reclaim');
    await page.locator('#reclaim-dialog[open]').waitFor();
    const asked = await text(page, '#reclaim-text');
    assert.ok(asked.includes(`2\u00a0файла (${bytesText(originals)})`), asked);
    assert.match(asked, /Восстановить их будет нельзя/);
    await page.screenshot({ path: shotPath('space-confirm.png') });
    await page.click('#reclaim-no');
    assert.ok(exists(path.join(dir, '_TRASH_Клипсор', 'Море.mp4')));

    const before = freeBytes(dir);
    await page.click('#reclaim');
    await page.click('#reclaim-yes');
    await waitUntil('the result', async () => /^Удалено:/.test(await text(page, '#reclaim-message')), 60000);
    const result = await text(page, '#reclaim-message');
    assert.ok(result.startsWith(`Удалено: 2\u00a0файла, ${bytesText(originals)}. Свободно на диске: было `), result);
    assert.ok(!exists(path.join(dir, '_TRASH_Клипсор')), 'the emptied trash folder is gone');
    for (const n of names) assert.ok(exists(path.join(dir, n)), n);
    if (ownDrive) {
      assert.ok(result.endsWith(`стало ${bytesText(freeBytes(dir))}.`), result);
      assert.ok(freeBytes(dir) - before >= originals, 'the drive gained what the originals held');
    }
    await page.locator('#originals-box').waitFor({ state: 'hidden' });
    await page.screenshot({ path: shotPath('space-reclaimed.png'), fullPage: true });
  });

  test('a scan says which modes free the space at once and offers the originals the folder holds', async (t) => {
    const { page } = await session(t);
    const dir = path.join(drive, 'Отложенные');
    losslessClip(path.join(dir, '_ORIG', 'клип.mp4'));
    lowBitrateClip(path.join(dir, 'клип.mp4'));
    losslessClip(path.join(dir, 'новый.mp4'));
    await page.fill('#folder', dir);
    await page.fill('#threshold', '1');
    await page.click('#scan');
    await page.locator('#scan-summary').waitFor();
    assert.match(await text(page, '#s-free-note'), /^Освободится сразу — только в режиме «Перезаписать»/);
    await page.locator('#originals-box').waitFor();
    const size = fs.statSync(path.join(dir, '_ORIG', 'клип.mp4')).size;
    const offered = await text(page, '#originals-text');
    assert.ok(offered.includes(`: 1\u00a0файл, ${bytesText(size)}.`), offered);
    assert.equal(await text(page, '#originals-folders span'), path.join(dir, '_ORIG'));
    await page.screenshot({ path: shotPath('space-scan.png'), fullPage: true });
  });
});
