// The control page in Debian's chromium against the real program on folders of real clips: the
// idle page, the scan, a dry run, a real job, pause and resume, stop, the polling fallback and quit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  LONG, SMALL, launchBrowser, makeLongFolder, makeSmallFolder, probeDuration, removeDir, shotPath, snapshot,
  startProgram, streamStates, tempDir, waitUntil, watchEventSources,
} from './klipsor.mjs';

let browser;
let work;        // this run's folder: the two fixtures and a copy of one per test
let smallDir;
let longDir;
let copies = 0;

before(async () => {
  work = tempDir('kl-page-');
  smallDir = path.join(work, 'small');
  longDir = path.join(work, 'long');
  makeSmallFolder(smallDir);
  makeLongFolder(longDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  removeDir(work);
});

// A fresh copy of a fixture under a Cyrillic name, so jobs never share files.
function copyOf(dir) {
  const dest = path.join(work, `Видео ${++copies}`);
  fs.cpSync(dir, dest, { recursive: true });
  return dest;
}

// A program and a page on it for one test; both are ended when the test is over.
async function session(t, { watchStreams = true } = {}) {
  const prog = await startProgram();
  const page = await browser.context.newPage();
  const scriptErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(e.message));
  t.after(async () => {
    await page.close();
    await prog.stop();
    assert.deepEqual(scriptErrors, [], 'the page script threw');
  });
  if (watchStreams) await watchEventSources(page);
  await page.goto(prog.url);
  await page.locator('body[data-state=idle]').waitFor();
  return { prog, page };
}

async function fillJob(page, { folder, threshold = '1', bitrate = '1', preset = 'ultrafast', mode = 'orig', dryrun = false }) {
  await page.fill('#folder', folder);
  await page.fill('#threshold', threshold);
  await page.fill('#bitrate', bitrate);
  await page.selectOption('#preset', preset);
  await page.check(`#mode-${mode}`);
  await page.setChecked('#dryrun', dryrun);
}

const dataState = (page) => page.getAttribute('body', 'data-state');
const waitState = (page, name, timeout = 120000) =>
  page.locator(`body[data-state=${name}]`).waitFor({ timeout });
const filePct = async (page) => Number(await page.getAttribute('#file-bar', 'aria-valuenow'));
const text = (page, selector) => page.locator(selector).innerText();

function logEntries(page) {
  return page.$$eval('#log li', (items) => items.map((li) => ({
    status: li.querySelector('.st').textContent,
    name: li.querySelector('.nm').textContent,
    detail: li.querySelector('.dt').textContent,
    colour: getComputedStyle(li.querySelector('.st')).color,
  })));
}

// Waits until the running file's encode has visibly begun on the page.
async function waitForEncode(page) {
  await waitUntil('an encode under way on the page', async () =>
    (await text(page, '#phase')).toLowerCase() === 'сжатие' && (await filePct(page)) >= 1, 90000);
}

describe('control page', () => {
  test('idle page: logo, labels, defaults, focus, contrast, folder picker, scan and its errors', async (t) => {
    const { page } = await session(t);

    assert.ok(await page.$eval('header img', (img) => img.complete && img.naturalWidth > 0), 'logo shown');
    // Every control has a label that names it.
    const unlabelled = await page.$$eval('input, select, button', (els) => els
      .filter((el) => el.tagName === 'BUTTON' ? !el.textContent.trim() : !(el.labels && el.labels.length &&
              el.labels[0].textContent.trim()))
      .map((el) => el.id || el.outerHTML));
    assert.deepEqual(unlabelled, []);
    assert.deepEqual(await page.$$eval('#preset option', (o) => o.map((x) => x.value)),
      ['ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow']);
    assert.equal(await page.inputValue('#preset'), 'medium');
    assert.ok(await page.isChecked('#mode-trash'));
    assert.equal(await page.inputValue('#threshold'), '18');
    assert.equal(await page.inputValue('#bitrate'), '15');
    for (const [id, enabled] of [['start', true], ['pause', false], ['resume', false], ['stop', false], ['quit', true]]) {
      assert.equal(await page.isEnabled(`#${id}`), enabled, id);
    }

    // Overwriting warns in plain words, and only while it is chosen.
    assert.equal(await page.isVisible('#overwrite-warning'), false);
    await page.check('#mode-overwrite');
    assert.match(await text(page, '#overwrite-warning'), /безвозвратно/);
    await page.check('#mode-orig');
    assert.equal(await page.isVisible('#overwrite-warning'), false);

    // Keyboard focus is visible.
    await page.focus('#folder');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pick');
    assert.notEqual(await page.$eval('#pick', (b) => getComputedStyle(b).outlineStyle), 'none');

    // Texts are readable on the dark background (WCAG AA, 4.5:1), the log's status colours included.
    const low = await page.evaluate(() => {
      const rgb = (c) => c.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const background = (el) => {
        for (; el; el = el.parentElement) { const c = rgb(getComputedStyle(el).backgroundColor); if (c.length < 4 || c[3] > 0) return c; }
        return [27, 27, 28];
      };
      const samples = [...document.querySelectorAll('h1, h2, label, legend, p, dt, dd, button:enabled, .phase, .where, .meter-head span')];
      for (const status of ['готово', 'пропуск', 'ошибка', 'будет сжат']) {
        const li = document.createElement('li');
        li.className = { готово: 'ok', пропуск: 'skip', ошибка: 'bad', 'будет сжат': 'plan' }[status];
        li.innerHTML = '<span class="st"></span><span class="nm">x</span><span class="dt">x</span>';
        li.firstChild.textContent = status;
        document.getElementById('log').appendChild(li);
        samples.push(li.firstChild, li.lastChild);
      }
      const out = samples.filter((el) => el.textContent.trim()).map((el) => {
        const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(background(el))];
        return { what: el.id || el.className || el.textContent.trim().slice(0, 30), ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      }).filter((x) => x.ratio < 4.5);
      document.getElementById('log').textContent = '';
      return out;
    });
    assert.deepEqual(low, []);

    // Off Windows the folder dialog answers an empty path: the page asks for the path to be typed.
    await page.click('#pick');
    await waitUntil('the picker answer', async () => /Введите путь/.test(await text(page, '#folder-message')));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'folder');

    // The server's refusals are shown.
    await page.fill('#folder', path.join(work, 'нет такой папки'));
    await page.click('#scan');
    await waitUntil('the scan error', async () => (await text(page, '#scan-message')) === 'Папка не найдена');
    assert.equal(await page.isVisible('#scan-summary'), false);
    await page.click('#start');
    await waitUntil('the start error', async () => (await text(page, '#job-message')) === 'Папка не найдена');
    assert.equal(await dataState(page), 'idle');

    // A scan started from the keyboard (Enter in the folder field) shows the server's summary.
    await page.fill('#threshold', '1');
    await page.fill('#bitrate', '1');
    await page.fill('#folder', smallDir);
    await page.press('#folder', 'Enter');
    await page.locator('#scan-summary').waitFor({ state: 'visible' });
    const summary = await (await fetch(new URL('/scan', page.url()), {
      method: 'POST', body: JSON.stringify({ dir: smallDir, threshold: 1, bitrate: 1 }) })).json();
    assert.equal(summary.count, 4);
    assert.equal(summary.will_compress, 2);
    assert.equal(await text(page, '#s-count'), '4');
    assert.equal(await text(page, '#s-compress'), '2');
    assert.equal(await text(page, '#s-skip'), '2');
    assert.equal(await text(page, '#s-mbps'), `${summary.src_mbps.toFixed(1).replace('.', ',')} Мбит/с`);
    assert.match(await text(page, '#scan-message'), /2 из 4 файлов будут пропущены/);

    // The callbacks of the desktop window.
    await page.evaluate(() => window.KlipsorDropError());
    assert.equal(await text(page, '#folder-message'), 'Перетащите папку, а не файл.');
    await page.evaluate((p) => window.KlipsorUseFolder(p), 'C:\\Видео\\Д\'ача');
    assert.equal(await page.inputValue('#folder'), 'C:\\Видео\\Д\'ача');
    assert.equal(await text(page, '#folder-message'), '');
    assert.equal(await page.isVisible('#scan-summary'), false, 'a new folder hides the old summary');

    await page.fill('#folder', smallDir);
    await page.click('#scan');
    await page.locator('#scan-summary').waitFor({ state: 'visible' });
    await page.screenshot({ path: shotPath('idle.png'), fullPage: true });
  });

  test('dry run: every file listed, nothing changed, one stream per start and each closed at the end', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(smallDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, dryrun: true });

    for (const round of [1, 2]) {
      await page.click('#start');
      await waitState(page, 'finished');
      assert.equal(await page.isVisible('#dry-tag'), true);
      const entries = await logEntries(page);
      const byName = Object.fromEntries(entries.map((e) => [e.name, e.status]));
      assert.deepEqual(byName, {
        'Отпуск на море.mp4': 'будет сжат', 'Клип с дачи.mp4': 'будет сжат',
        'тихий клип.mp4': 'пропуск', 'Концерт.mkv': 'пропуск',
      });
      assert.match(entries.find((e) => e.status === 'будет сжат').detail, /Мбит → ~1 Мбит/);
      assert.equal(await text(page, '#c-done'), '2');
      assert.equal(await text(page, '#c-skip'), '2');
      assert.equal(await text(page, '#total-pct'), '100 %');
      assert.ok(await page.isEnabled('#start'));
      assert.equal(await page.isEnabled('#stop'), false);
      // The page closes the finished job's stream; the next start opens a new one.
      assert.deepEqual(await streamStates(page), Array(round).fill(2));
    }
    assert.equal((await prog.progress()).dryrun, true);
    assert.deepEqual(snapshot(dir), before);
  });

  test('a real job in backup mode runs to its end with every outcome in the log', async (t) => {
    const { page } = await session(t);
    const dir = copyOf(smallDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, preset: 'ultrafast', mode: 'orig' });
    await page.click('#start');
    await waitState(page, 'finished');

    const entries = await logEntries(page);
    const done = entries.filter((e) => e.status === 'готово').map((e) => e.name).sort();
    assert.deepEqual(done, ['Клип с дачи.mp4', 'Отпуск на море.mp4']);
    assert.deepEqual(entries.filter((e) => e.status === 'пропуск').map((e) => e.name).sort(), ['Концерт.mkv', 'тихий клип.mp4']);
    for (const e of entries.filter((x) => x.status === 'готово')) assert.match(e.detail, /→ .* МБ \(−\d+%\)/);
    // Done and skipped entries are told apart by colour.
    assert.notEqual(entries.find((e) => e.status === 'готово').colour, entries.find((e) => e.status === 'пропуск').colour);
    assert.equal(await text(page, '#c-done'), '2');
    assert.equal(await text(page, '#c-skip'), '2');
    assert.equal(await text(page, '#c-fail'), '0');
    assert.match(await text(page, '#c-saved'), /^\d+,\d (МБ|ГБ)$/);
    assert.notEqual(await text(page, '#c-saved'), '0,0 МБ');
    assert.match(await text(page, '#total-pct'), /^100 % · /);
    assert.match(await text(page, '#job-message'), /Задание завершено/);

    // The compressed clips took the originals' places; the originals are in _ORIG, byte for byte.
    const after = snapshot(dir);
    for (const rel of SMALL.compress) {
      assert.ok(after[rel].size < before[rel].size, rel);
      assert.ok(Math.abs(probeDuration(path.join(dir, rel)) - 2) < 0.1, rel);
      assert.deepEqual(after[path.join('_ORIG', rel)], before[rel]);
    }
    for (const rel of SMALL.skip) assert.deepEqual(after[rel], before[rel]);
    await page.screenshot({ path: shotPath('after-job.png'), fullPage: true });
  });

  test('pause holds the encode and resume lets the job finish', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.focus('#start');
    await page.keyboard.press('Enter');
    await waitForEncode(page);
    assert.equal(await text(page, '#file-pos'), `файл 1 из ${LONG.length}`);
    assert.equal(await text(page, '#cur-name'), LONG[0]);
    assert.match(await text(page, '#cur-folder'), /^Видео \d+$/);
    await page.screenshot({ path: shotPath('during-job.png'), fullPage: true });
    await page.screenshot({ path: shotPath('during-job-window.png') });  // what a 760×760 window shows

    // Started from the keyboard, the focus went on to Pause; Enter pauses, and then resumes.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pause');
    await page.keyboard.press('Enter');
    await waitState(page, 'paused', 10000);
    assert.equal((await text(page, '#phase')).toLowerCase(), 'пауза');
    assert.equal(await page.isEnabled('#pause'), false);
    assert.ok(await page.isEnabled('#resume'));
    assert.ok(await page.isEnabled('#stop'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'resume');

    // The suspended encoder may still have a progress line under way; once the figure has settled,
    // it stays where it is on the page and in the program.
    let held = await filePct(page);
    await waitUntil('the progress to settle', async () => {
      await new Promise((r) => setTimeout(r, 1000));
      const now = await filePct(page);
      const settled = now === held;
      held = now;
      return settled;
    }, 20000, 0);
    const heldState = await prog.progress();
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await filePct(page), held);
    const still = await prog.progress();
    assert.equal(still.file_pct, heldState.file_pct);
    assert.equal(still.idx, heldState.idx);
    assert.equal(still.paused, true);
    assert.deepEqual(await streamStates(page), [1], 'the page keeps following a paused job');

    await page.keyboard.press('Enter');
    await waitUntil('the job to go on', async () => (await dataState(page)) === 'finished' ||
      (await filePct(page)) !== held || (await prog.progress()).idx !== heldState.idx, 30000);
    assert.notEqual((await text(page, '#phase')).toLowerCase(), 'пауза');
    await waitState(page, 'finished', 180000);
    assert.equal(await text(page, '#c-done'), String(LONG.length));
    assert.equal((await logEntries(page)).filter((e) => e.status === 'готово').length, LONG.length);
    assert.deepEqual(await streamStates(page), [2]);
  });

  test('stop ends the job and leaves the file being encoded untouched', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.click('#start');
    await waitForEncode(page);
    const encoding = await prog.progress();
    await page.click('#stop');
    await waitState(page, 'finished', 30000);

    assert.match(await text(page, '#job-message'), /Задание остановлено/);
    assert.ok(await page.isEnabled('#start'));
    for (const id of ['pause', 'resume', 'stop']) assert.equal(await page.isEnabled(`#${id}`), false, id);
    assert.deepEqual(await streamStates(page), [2]);
    const state = await prog.progress();
    assert.equal(state.running, false);
    assert.ok(state.done < LONG.length);
    const after = snapshot(dir);
    const stopped = encoding.name;
    assert.deepEqual(after[stopped], before[stopped]);
    assert.ok(!Object.keys(after).some((rel) => rel.includes('.klnew_')), 'no half-moved file is left');
  });

  test('the page follows a job by polling when the event stream fails', async (t) => {
    const { page } = await session(t, { watchStreams: false });
    let polls = 0;
    await page.route('**/events', (route) => route.abort());
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/progress') polls += 1; });
    await fillJob(page, { folder: copyOf(smallDir), dryrun: true });
    await page.click('#start');
    await waitState(page, 'finished', 60000);
    assert.ok(polls >= 1);
    assert.equal((await logEntries(page)).length, 4);
    // Once the job is over the page stops asking.
    const count = polls;
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(polls, count);
  });

  test('a page of another origin can neither quit the program nor start a job', async (t) => {
    const prog = await startProgram();
    t.after(() => prog.stop());
    const folder = tempDir('kl-foreign-');
    t.after(() => removeDir(folder));
    const target = `http://127.0.0.1:${prog.port}`;
    // A text/plain form body that reads as JSON, the usual way to post JSON across sites.
    const foreign = `<!DOCTYPE html><html><body>
      <img id="quit" src="${target}/quit">
      <form id="start" method="POST" action="${target}/start" enctype="text/plain">
        <input type="hidden" name='{"dir": ${JSON.stringify(folder)}, "dryrun": true, "x": "' value='"}'>
      </form></body></html>`;
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(foreign);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    t.after(() => new Promise((r) => server.close(r)));
    const page = await browser.context.newPage();
    t.after(() => page.close());
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.getElementById('quit').complete);
    await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('start').submit())]);
    await waitUntil('both refusals in the log', async () =>
      /Отклонён запрос GET \/quit/.test(prog.log()) && /Отклонён запрос POST \/start/.test(prog.log()));
    assert.equal(prog.child.exitCode, null, 'the program ended');
    const state = await prog.progress();
    assert.equal(state.running, false);
    assert.equal(state.finished, false);
    assert.deepEqual(state.log, []);
  });

  test('quit ends the program with exit status 0 and the page says so', async (t) => {
    const { prog, page } = await session(t);
    await page.click('#quit');
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await text(page, '#ended'), /Программа завершена/);
    assert.match(await text(page, '#ended'), /можно закрыть/);
    const { code, signal } = await prog.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(await page.isEnabled('#start'), false);
    await page.screenshot({ path: shotPath('ended.png'), fullPage: true });
  });
});
