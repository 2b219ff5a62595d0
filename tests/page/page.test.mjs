// The control page in Debian's chromium against the real program on folders of real clips: the
// idle page, the number fields, the scan, a dry run, a real job, the end states, pause and resume
// with the time left, stop, the polling fallback and quit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  LONG, SMALL, brokenClip, headerOnlyMp4, launchBrowser, lowBitrateClip, makeLongFolder, makeSmallFolder, pageSession, probeDuration, removeDir, shotPath, snapshot,
  startProgram, streamEnds, streamStates, tempDir, waitUntil,
} from './klipsor.mjs';

let browser;
let work;        // this run's folder: the two fixtures and a copy of one per test
let smallDir;
let longDir;
let failDir;     // one file whose encode fails and one below any threshold
let copies = 0;

before(async () => {
  work = tempDir('kl-page-');
  smallDir = path.join(work, 'small');
  longDir = path.join(work, 'long');
  makeSmallFolder(smallDir);
  makeLongFolder(longDir);
  failDir = path.join(work, 'fail');
  brokenClip(path.join(failDir, 'Сломанный.mp4'));
  lowBitrateClip(path.join(failDir, 'тихий клип.mp4'));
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

const session = (t, options) => pageSession(browser, t, options);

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

// The option fields, which apply to the next job.
const OPTIONS = ['threshold', 'bitrate', 'preset', 'mode-trash', 'mode-orig', 'mode-overwrite', 'dryrun', 'bit10'];
async function disabledOptions(page) {
  return page.evaluate((ids) => ids.filter((id) => document.getElementById(id).disabled), OPTIONS);
}

// What the page tells about a job that is over, from the pill to the window title.
async function endState(page) {
  return {
    end: await page.getAttribute('body', 'data-end'),
    pill: await text(page, '#state-pill'),
    phase: (await text(page, '#phase')).toLowerCase(),
    message: await text(page, '#job-message'),
    title: await page.title(),
  };
}
const pillColour = (page) => page.$eval('#state-pill', (el) => getComputedStyle(el).color);
const OK_COLOUR = 'rgb(127, 224, 160)';

// Types as a person does, key by key, into an emptied field.
async function typeInto(page, selector, value) {
  await page.fill(selector, '');
  await page.locator(selector).pressSequentially(value);
}

const visibleText = async (page, selector) =>
  ((await page.isVisible(selector)) ? (await page.textContent(selector)).trim() : '');
const TIME_LEFT = /^осталось (≈\u00a0(\d+\u00a0ч( \d+\u00a0мин)?|\d+\u00a0мин)|меньше минуты)$/;

// Waits until the running file's encode has visibly begun on the page.
async function waitForEncode(page) {
  await waitUntil('an encode under way on the page', async () =>
    (await text(page, '#phase')).toLowerCase() === 'сжатие' && (await filePct(page)) >= 1, 90000);
}

describe('control page', () => {
  test('idle page: logo and icon, labels, defaults, focus, contrast, folder picker, scan and its errors', async (t) => {
    const { prog, page } = await session(t);

    assert.ok(await page.$eval('header img', (img) => img.complete && img.naturalWidth > 0), 'logo shown');
    // The page names the logo as its icon, so the browser does not ask for /favicon.ico.
    assert.equal(await page.$eval('link[rel~=icon]', (l) => new URL(l.href).pathname), '/logo.png');
    // A browser cannot hand a dropped folder's path to the page: the hint does not offer it.
    assert.doesNotMatch(await text(page, '#folder-hint'), /перетащ/i);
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
      // A field's message, and the pill in every state of a job.
      const message = document.getElementById('threshold-message');
      message.textContent = 'x';
      message.className = 'message error';
      samples.push(message);
      const pills = [['running', ''], ['paused', ''], ['finished', 'done'], ['finished', 'failed'], ['finished', 'stopped'],
                     ['finished', 'dry']].map(([state, end]) => {
        document.body.dataset.state = state;
        document.body.dataset.end = end;
        const el = document.getElementById('state-pill');
        const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(background(el))];
        return { what: `pill ${state} ${end}`, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      });
      document.body.dataset.state = 'idle';
      document.body.dataset.end = '';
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
      }).concat(pills).filter((x) => x.ratio < 4.5);
      document.getElementById('log').textContent = '';
      message.textContent = '';
      message.className = 'message';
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
    await waitUntil('the scan error', async () => (await text(page, '#folder-message')) === 'Папка не найдена');
    assert.equal(await page.isVisible('#scan-summary'), false);
    await page.fill('#folder', path.join(work, 'нет и этой'));
    await page.click('#start');
    await waitUntil('the start error', async () => (await text(page, '#folder-message')) === 'Папка не найдена');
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
    assert.equal(await text(page, '#s-mbps'), `${summary.src_mbps.toFixed(1).replace('.', ',')}\u00a0Мбит/с`);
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
    assert.doesNotMatch(prog.log(), /GET \/favicon\.ico/);

    // In the program's own window a folder can be dropped, and the hint says so.
    const windowed = await browser.context.newPage();
    t.after(() => windowed.close());
    await windowed.addInitScript(() => { window.KlipsorBridge = Object.freeze({ pick_folder: async () => ({ path: '' }) }); });
    await windowed.goto(prog.url);
    assert.match(await text(windowed, '#folder-hint'), /перетащите её в окно/);
  });

  test('number fields: a decimal comma or point, a bad value refused beside its field, messages that go', async (t) => {
    const { page } = await session(t);
    const folder = copyOf(smallDir);   // a bad value that slipped through must not touch the fixture
    const sent = [];
    page.on('request', (r) => {
      const route = new URL(r.url()).pathname;
      if (route === '/scan' || route === '/start') sent.push({ route, body: JSON.parse(r.postData() || '{}') });
    });
    const scanDone = () => page.locator('#scan:enabled').waitFor();

    // Without a folder nothing is sent; the message beside the folder field goes once one is typed.
    await page.click('#scan');
    assert.equal(await text(page, '#folder-message'), 'Укажите папку с видео.');
    await typeInto(page, '#folder', folder);
    await waitUntil('the folder message to go', async () => (await text(page, '#folder-message')) === '');

    // Both separators give the same number in both fields, and the fields keep what was typed.
    for (const [threshold, bitrate, want] of [['18,5', '7,5', [18.5, 7.5]], ['18.5', '7.5', [18.5, 7.5]],
                                              [' 2 ', '15', [2, 15]], [',5', '1,0', [0.5, 1]]]) {
      await typeInto(page, '#threshold', threshold);
      await typeInto(page, '#bitrate', bitrate);
      await page.keyboard.press('Tab');
      assert.equal(await page.inputValue('#threshold'), threshold);
      assert.equal(await page.inputValue('#bitrate'), bitrate);
      const before = sent.length;
      await page.click('#scan');
      await waitUntil('the scan request', () => sent.length > before);
      await scanDone();
      assert.deepEqual([sent.at(-1).body.threshold, sent.at(-1).body.bitrate], want, `${threshold} / ${bitrate}`);
    }
    // The job's cap is in whole Mbit/s; the field says which one a fraction gives.
    await typeInto(page, '#bitrate', '7,5');
    assert.match(await text(page, '#bitrate-message'), /7\u00a0Мбит\/с/);

    // Anything else is refused beside its field, with the focus on it, and nothing goes out.
    for (const [field, value, message] of [
      ['threshold', '', /Порог/], ['threshold', 'abc', /Порог/], ['threshold', '1,2,3', /Порог/],
      ['threshold', '18 5', /Порог/], ['threshold', '-1', /Порог/],
      ['bitrate', '', /Потолок/], ['bitrate', 'много', /Потолок/], ['bitrate', '0,5', /Потолок/], ['bitrate', '7,', /Потолок/],
    ]) {
      const good = field === 'threshold' ? '18' : '15';
      await typeInto(page, `#${field}`, value);
      const before = sent.length;
      for (const button of ['#scan', '#start']) {
        await page.click(button);
        assert.match(await text(page, `#${field}-message`), message, `${field} «${value}»`);
        assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true');
        assert.equal(await page.evaluate(() => document.activeElement.id), field, `${field} «${value}» ${button}`);
      }
      assert.equal(await page.inputValue(`#${field}`), value, 'the field keeps what was typed');
      if (value === 'abc') await page.screenshot({ path: shotPath('number-refused.png') });
      // The message goes as soon as the value is valid, before anything is clicked.
      await typeInto(page, `#${field}`, good);
      await waitUntil(`the ${field} message to go`, async () => (await text(page, `#${field}-message`)) === '' &&
        (await page.getAttribute(`#${field}`, 'aria-invalid')) !== 'true');
      // Nothing was sent for the bad value: the next request is the good scan.
      await page.click('#scan');
      await waitUntil('the good scan', () => sent.length > before);
      await scanDone();
      assert.deepEqual(sent.slice(before).map((x) => x.route), ['/scan']);
    }
    assert.equal(await dataState(page), 'idle');

    // A job takes the same numbers: 1,5 as threshold and the whole part of the cap 7,5.
    await typeInto(page, '#threshold', '1,5');
    await typeInto(page, '#bitrate', '7,5');
    await page.check('#dryrun');
    await page.click('#start');
    await waitUntil('the dry run to end with its rows', async () => (await dataState(page)) === 'finished' &&
      (await logEntries(page)).length === 4, 120000);
    const start = sent.find((x) => x.route === '/start').body;
    assert.deepEqual([start.threshold, start.bitrate], [1.5, 7]);
    assert.match((await logEntries(page)).find((e) => e.status === 'будет сжат').detail, /→ ~7\u00a0Мбит\/с$/);
  });

  test('dry run: every file listed, nothing changed, one stream per start and each closed at the end', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(smallDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, dryrun: true });

    for (const round of [1, 2]) {
      await page.click('#start');
      // A job this small may be over before its stream is open: the page still shows all of it.
      // The previous round's end looks the same, so the new stream is waited for first.
      await waitUntil('the new job to be followed', async () => (await streamStates(page)).length === round, 30000);
      await waitUntil('the end with every row', async () => (await dataState(page)) === 'finished' &&
        (await logEntries(page)).length === 4, 120000);
      assert.equal(await page.isVisible('#dry-tag'), true);
      const entries = await logEntries(page);
      const byName = Object.fromEntries(entries.map((e) => [e.name, e.status]));
      assert.deepEqual(byName, {
        'Отпуск на море.mp4': 'будет сжат', 'Клип с дачи.mp4': 'будет сжат',
        'тихий клип.mp4': 'пропуск', 'Концерт.mkv': 'пропуск',
      });
      // The server's figures are shown with the decimal comma.
      for (const e of entries.filter((x) => x.status === 'будет сжат')) assert.match(e.detail, /^\d+,\d\u00a0Мбит\/с → ~1\u00a0Мбит\/с$/);
      assert.equal(entries.find((e) => e.name === 'Концерт.mkv').detail, 'битрейт не определён: длительность не прочитана');
      assert.equal(await text(page, '#c-done'), '2');
      assert.equal(await text(page, '#c-skip'), '2');
      assert.equal(await text(page, '#total-pct'), '100\u00a0%');
      assert.ok(await page.isEnabled('#start'));
      assert.equal(await page.isEnabled('#stop'), false);
      // The page closes the finished job's stream; the next start opens a new one.
      await waitUntil('the stream to be closed', async () =>
        JSON.stringify(await streamStates(page)) === JSON.stringify(Array(round).fill(2)), 30000);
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
    await waitUntil('the end with every row', async () => (await dataState(page)) === 'finished' &&
      (await logEntries(page)).length === 4, 120000);

    const entries = await logEntries(page);
    const done = entries.filter((e) => e.status === 'готово').map((e) => e.name).sort();
    assert.deepEqual(done, ['Клип с дачи.mp4', 'Отпуск на море.mp4']);
    assert.deepEqual(entries.filter((e) => e.status === 'пропуск').map((e) => e.name).sort(), ['Концерт.mkv', 'тихий клип.mp4']);
    for (const e of entries.filter((x) => x.status === 'готово')) assert.match(e.detail, /^\d+,\d → \d+,\d\u00a0МБ \(−\d+\u00a0%\)$/);
    // No figure on the page has a decimal point.
    assert.doesNotMatch(await text(page, '#main'), /\d\.\d/);
    // Done and skipped entries are told apart by colour.
    assert.notEqual(entries.find((e) => e.status === 'готово').colour, entries.find((e) => e.status === 'пропуск').colour);
    assert.equal(await text(page, '#c-done'), '2');
    assert.equal(await text(page, '#c-skip'), '2');
    assert.equal(await text(page, '#c-fail'), '0');
    assert.match(await text(page, '#c-saved'), /^\d+,\d\u00a0(МБ|ГБ)$/);
    assert.notEqual(await text(page, '#c-saved'), '0,0\u00a0МБ');
    assert.match(await text(page, '#total-pct'), /^100\u00a0% · /);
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

  test('each end state says what happened: a failed file, a dry run, a clean end', async (t) => {
    const { page } = await session(t);
    const cases = [
      { name: 'failed', job: { threshold: '1' }, rows: { 'Сломанный.mp4': 'ошибка', 'тихий клип.mp4': 'пропуск' },
        pill: 'Есть ошибки', phase: 'готово, ошибок: 1', message: /^Задание завершено с ошибками\. .*ошибок: 1/,
        title: 'Есть ошибки — Клипсор', fail: '1' },
      { name: 'dry', job: { threshold: '1', dryrun: true }, rows: { 'Сломанный.mp4': 'будет сжат', 'тихий клип.mp4': 'пропуск' },
        pill: 'Прогон завершён', phase: 'пробный прогон завершён', message: /^Пробный прогон завершён.*Было бы сжато: 1, пропущено: 1/,
        title: 'Прогон завершён — Клипсор', fail: '0' },
      { name: 'done', job: { threshold: '1000' }, rows: { 'Сломанный.mp4': 'пропуск', 'тихий клип.mp4': 'пропуск' },
        pill: 'Готово', phase: 'готово', message: /^Задание завершено\. Сжато: 0, пропущено: 2, ошибок: 0/,
        title: 'Готово — Клипсор', fail: '0' },
    ];
    for (const c of cases) {
      const dir = copyOf(failDir);
      await fillJob(page, { folder: dir, ...c.job });
      await page.click('#start');
      await waitUntil(`the ${c.name} end with its rows`, async () =>
        (await page.getAttribute('body', 'data-end')) === c.name && (await logEntries(page)).length === 2, 120000);
      const rows = Object.fromEntries((await logEntries(page)).map((e) => [e.name, e.status]));
      assert.deepEqual(rows, c.rows, c.name);
      await waitUntil(`the ${c.name} message`, async () => c.message.test(await text(page, '#job-message')), 30000);
      const state = await endState(page);
      assert.equal(state.pill, c.pill, c.name);
      assert.equal(state.phase, c.phase, c.name);
      assert.equal(state.title, c.title, c.name);
      assert.equal(await text(page, '#c-fail'), c.fail, c.name);
      assert.match(await text(page, '#total-pct'), /^100\u00a0%/, c.name);
      assert.equal(await pillColour(page) === OK_COLOUR, c.name === 'done', `${c.name}: green only for a clean end`);
      if (c.name === 'dry') {
        assert.equal(await text(page, '#c-done-label'), 'Было бы сжато');
        assert.ok(!(await text(page, '#job-section')).includes('Сжато'), 'a dry run compressed nothing');
      }
      await page.screenshot({ path: shotPath(`end-${c.name}.png`), fullPage: true });
    }
  });

  test('pause holds the encode and resume lets the job finish; time left, title and options on the way', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.focus('#start');
    await page.keyboard.press('Enter');
    await waitForEncode(page);
    assert.equal(await text(page, '#file-pos'), `файл 1 из ${LONG.length}`);
    assert.equal(await text(page, '#cur-name'), LONG[0]);
    assert.match(await text(page, '#cur-folder'), /^Видео \d+$/);

    // The options apply to the next job: locked while this one runs, here and in a page opened now,
    // which shows the job's folder from the state it reads.
    assert.deepEqual(await disabledOptions(page), OPTIONS);
    assert.ok(await page.isVisible('#options-note'));
    const late = await browser.context.newPage();
    t.after(() => late.close());
    await late.goto(prog.url);
    await waitUntil('the late page to follow the job', async () => (await dataState(late)) === 'running', 30000);
    assert.deepEqual(await disabledOptions(late), OPTIONS);
    assert.match(await text(late, '#options-note'), /следующему заданию/);
    assert.equal(await text(late, '#job-root'), dir);

    // Time left for the job and the file, from the bytes done over time; the title carries the share.
    await waitUntil('the time left', async () => TIME_LEFT.test(await visibleText(page, '#total-left')) &&
      TIME_LEFT.test(await visibleText(page, '#file-left')), 120000);
    assert.match(await page.title(), /^\d+ % — Клипсор$/);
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
    // Paused, there is no time left to tell.
    await waitUntil('the time left to hide', async () => (await visibleText(page, '#total-left')) === '' &&
      (await visibleText(page, '#file-left')) === '', 10000);
    assert.match(await page.title(), /^Пауза, \d+ % — Клипсор$/);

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
    // The page never gives its stream up for a pause. A stream cut from outside (once on a busy
    // machine) leaves the page polling /progress, which follows the job as well.
    const streams = await streamEnds(page);
    assert.equal(streams.length, 1, 'one stream for the job');
    assert.notEqual(streams[0], 'closed', 'the page keeps following a paused job');
    if (streams[0] === 'failed') {
      t.diagnostic(`the stream was cut; the program's log:\n${prog.log()}`);
      await page.waitForRequest((r) => new URL(r.url()).pathname === '/progress', { timeout: 10000 });
    }

    await page.keyboard.press('Enter');
    await waitUntil('the job to go on', async () => (await dataState(page)) === 'finished' ||
      (await filePct(page)) !== held || (await prog.progress()).idx !== heldState.idx, 30000);
    assert.notEqual((await text(page, '#phase')).toLowerCase(), 'пауза');
    await waitState(page, 'finished', 300000);
    await waitUntil('every row', async () => (await logEntries(page)).filter((e) => e.status === 'готово').length === LONG.length);
    assert.equal(await text(page, '#c-done'), String(LONG.length));
    assert.equal(await visibleText(page, '#total-left'), '');
    assert.equal(await page.title(), 'Готово — Клипсор');
    await waitUntil('the stream to be closed', async () => JSON.stringify(await streamStates(page)) === '[2]', 30000);
    assert.deepEqual(await disabledOptions(page), []);
    await waitUntil('the late page to see the end', async () => (await dataState(late)) === 'finished', 30000);
    assert.deepEqual(await disabledOptions(late), []);
  });

  test('stop ends the job and leaves the file being encoded untouched', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.click('#start');
    await waitForEncode(page);
    await waitUntil('some of the job done', async () => Number(await page.getAttribute('#total-bar', 'aria-valuenow')) >= 1, 90000);
    const encoding = await prog.progress();
    await page.click('#stop');
    await waitState(page, 'finished', 30000);

    // A stop is no success: it says so, not in green, and the job bar keeps the share of the files
    // that reached an outcome (the cut file's partial encode is thrown away).
    await waitUntil('the stop message', async () => /^Задание остановлено/.test(await text(page, '#job-message')), 30000);
    const state = await endState(page);
    assert.deepEqual([state.end, state.pill, state.phase, state.title], ['stopped', 'Остановлено', 'остановлено', 'Остановлено — Клипсор']);
    assert.notEqual(await pillColour(page), OK_COLOUR);
    const stoppedAt = await prog.progress();
    assert.equal(Number(await page.getAttribute('#total-bar', 'aria-valuenow')),
      Math.floor(stoppedAt.done_bytes * 100 / stoppedAt.total_bytes));
    assert.match(await text(page, '#file-pos'), new RegExp(`^обработано \\d из ${LONG.length}$`));
    await page.screenshot({ path: shotPath('stopped.png'), fullPage: true });
    // A page opened afterwards tells the same from the state alone.
    const later = await browser.context.newPage();
    t.after(() => later.close());
    await later.goto(prog.url);
    await waitUntil('the later page to show the stop', async () => (await later.getAttribute('body', 'data-end')) === 'stopped', 30000);
    assert.equal(await text(later, '#state-pill'), 'Остановлено');

    assert.ok(await page.isEnabled('#start'));
    for (const id of ['pause', 'resume', 'stop']) assert.equal(await page.isEnabled(`#${id}`), false, id);
    await waitUntil('the stream to be closed', async () => JSON.stringify(await streamStates(page)) === '[2]', 30000);
    const end = await prog.progress();
    assert.equal(end.running, false);
    assert.ok(end.done < LONG.length);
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
    // Once the job is over the page keeps watching, and shows a job that another client starts.
    const started = await (await fetch(new URL('/start', page.url()), { method: 'POST',
      body: JSON.stringify({ dir: copyOf(smallDir), dryrun: true, threshold: 1000 }) })).json();
    assert.deepEqual(started, { ok: true });
    await waitUntil('the other job on the page', async () => (await dataState(page)) === 'finished' &&
      (await logEntries(page)).every((e) => e.status === 'пропуск'), 60000);
  });

  test('quit during a job asks first: declined the job goes on, accepted the program ends and the original stays', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    const before = snapshot(dir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.click('#start');
    await waitForEncode(page);

    await page.click('#quit');
    const dialog = page.locator('#quit-dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.match(await dialog.innerText(), /текущ\S+ файл/);
    assert.match(await dialog.innerText(), /оригинал/i);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'quit-no', 'the safe answer has the focus');
    await page.screenshot({ path: shotPath('quit-question.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await page.click('#quit');
    await page.click('#quit-no');
    await dialog.waitFor({ state: 'hidden' });
    const going = await prog.progress();
    assert.equal(going.running, true);
    assert.equal(await dataState(page), 'running');

    await page.click('#quit');
    await page.click('#quit-yes');
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 15000 });
    const { code, signal } = await prog.exited;
    assert.deepEqual([code, signal], [0, null]);
    // Every original is where it was, or, once replaced, in the backup folder: nothing is lost.
    const after = snapshot(dir);
    for (const rel of LONG) {
      assert.ok(JSON.stringify(after[rel]) === JSON.stringify(before[rel]) ||
                JSON.stringify(after[path.join('_ORIG', rel)]) === JSON.stringify(before[rel]), rel);
    }
    assert.ok(!Object.keys(after).some((rel) => rel.includes('.klnew_')), 'no half-moved file is left');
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
    await page.click('#quit');   // no job: nothing to ask
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await text(page, '#ended'), /Программа завершена/);
    assert.match(await text(page, '#ended'), /можно закрыть/);
    const { code, signal } = await prog.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(await page.isEnabled('#start'), false);
    await page.screenshot({ path: shotPath('ended.png'), fullPage: true });
  });

  test('time left: its wording, and an estimate that waits for enough progress and does not jump', async (t) => {
    const { page } = await session(t);
    const texts = await page.evaluate((cases) => cases.map((sec) => window.KlipsorTimeLeft.text(sec)),
      [0, 59, 60, 150, 3540, 3600, 4800, 4900, 7170, 30 * 3600]);
    assert.deepEqual(texts.map((x) => x.replace(/\u00a0/g, '_')), ['меньше минуты', 'меньше минуты', '≈_1_мин', '≈_3_мин',
      '≈_59_мин', '≈_1_ч', '≈_1_ч 20_мин', '≈_1_ч 20_мин', '≈_2_ч', '≈_30_ч']);
    const run = await page.evaluate(() => {
      const MB = 1048576;
      const e = new window.KlipsorTimeLeft.Estimator();
      const out = {};
      let bytes = 0;
      let ms = 0;
      const step = (seconds, mbPerSecond, active = true) => {
        for (let i = 0; i < seconds * 2; i += 1) {
          ms += 500;
          if (active) bytes += (mbPerSecond * MB) / 2;
          e.add(ms, bytes, active);
        }
      };
      step(1, 1);
      out.early = e.secondsFor(100 * MB);
      step(59, 1);
      out.steady = e.secondsFor(100 * MB);
      step(2, 10);                       // a burst of fast progress
      out.burst = e.secondsFor(100 * MB);
      step(300, 0, false);               // a long pause
      step(1, 1);
      out.resumed = e.secondsFor(100 * MB);
      return out;
    });
    assert.equal(run.early, null, 'one second tells nothing yet');
    assert.ok(Math.abs(run.steady - 100) < 5, `steady 1 MB/s: ${run.steady}`);
    // Counting only the last moment would give 10 s here.
    assert.ok(run.burst > 50 && run.burst < 100, `a short burst moves the estimate a little: ${run.burst}`);
    assert.ok(Math.abs(run.resumed - run.burst) < 10, `a pause does not count as slow progress: ${run.resumed}`);
    // The clock starts with the first encode's progress: the copy before it is left out, later ones count.
    const clock = await page.evaluate(() => {
      const e = new window.KlipsorTimeLeft.Estimator();
      const at = (phase, pct, paused = false) => window.KlipsorTimeLeft.clockRuns(
        { running: true, paused, total_bytes: 100, phase, file_pct: pct }, e);
      return [at('подсчёт объёма', 0), at('копирование', 0), at('сжатие', 0), at('сжатие', 3), at('копирование', 0),
              at('сжатие', 1, true)];
    });
    assert.deepEqual(clock, [false, false, false, true, true, false]);
  });
});

describe('every page shows the real job', () => {
  const post = (prog, route, body) => fetch(prog.url + route.slice(1), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
  }).then((r) => r.json());
  const dialogOpen = (page, id) => page.$eval(`#${id}`, (d) => d.open);

  test('a page that did not start the job follows it, shows its options and full folder, and asks before quitting', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    // Another client starts the job; the page, idle, must notice it by itself.
    assert.deepEqual(await post(prog, '/start', { dir, threshold: 1.5, bitrate: 1, preset: 'veryslow', mode: 'orig' }), { ok: true });
    await waitUntil('the idle page to show the job', async () => (await dataState(page)) === 'running', 10000);
    assert.equal(await page.inputValue('#threshold'), '1,5');
    assert.equal(await page.inputValue('#bitrate'), '1');
    assert.equal(await page.inputValue('#preset'), 'veryslow');
    assert.ok(await page.isChecked('#mode-orig'));
    assert.equal(await page.inputValue('#folder'), dir);
    assert.equal(await text(page, '#job-root'), dir);
    assert.deepEqual(await disabledOptions(page), OPTIONS);
    await page.screenshot({ path: shotPath('job-from-elsewhere.png'), fullPage: true });

    // «Выйти» asks the server, which has a job running: the question comes, and declining keeps it.
    await page.click('#quit');
    await waitUntil('the quit question', () => dialogOpen(page, 'quit-dialog'));
    assert.equal(await page.title(), 'Выйти из программы? — Клипсор');
    await page.click('#quit-no');
    assert.equal((await prog.progress()).running, true);
    await waitUntil('the title back', async () => /% — Клипсор$/.test(await page.title()));
    assert.deepEqual(await post(prog, '/stop'), { ok: true });
    await waitState(page, 'finished', 60000);
    // A second job from elsewhere after the first has ended is followed too.
    assert.deepEqual(await post(prog, '/start', { dir: copyOf(smallDir), dryrun: true, threshold: 1 }), { ok: true });
    await waitUntil('the second job on the page', async () => (await page.getAttribute('body', 'data-end')) === 'dry' &&
      (await logEntries(page)).length === 4, 60000);
    assert.ok(await page.isChecked('#dryrun'));
    assert.equal(await page.inputValue('#threshold'), '1');
  });

  test('results: every row of a big job by pages, with its folder, a filter, a CSV report, and why a file failed', async (t) => {
    const { page } = await session(t);
    // 7 folders of 40 files, each folder with its own «клип 35.mp4»; every other file above 1 Mbit/s.
    const big = path.join(work, 'Большое');
    for (let f = 1; f <= 7; f += 1) {
      for (let k = 1; k <= 40; k += 1) {
        headerOnlyMp4(path.join(big, `Поездка ${f}`, `клип ${k}.mp4`), { bytes: k % 2 ? 400000 : 20000 });
      }
    }
    await fillJob(page, { folder: big, dryrun: true, threshold: '1' });
    await page.click('#start');
    await waitUntil('280 results', async () => (await dataState(page)) === 'finished' && /^280 файлов$/.test(await text(page, '#log-note')), 60000);
    assert.equal((await logEntries(page)).length, 100);
    assert.equal(await text(page, '#log-range'), '1–100 из 280');
    const first = await page.$eval('#log li', (li) => [li.querySelector('.nm').textContent, li.querySelector('.pt').textContent]);
    assert.deepEqual(first, ['клип 9.mp4', 'Поездка 7']);
    await page.click('#log-older');
    await page.click('#log-older');
    assert.equal(await text(page, '#log-range'), '201–280 из 280');
    assert.equal((await logEntries(page)).length, 80);
    assert.ok(await page.isDisabled('#log-older'));
    await page.check('#log-skip');
    assert.equal(await text(page, '#log-range'), '1–100 из 140');
    assert.ok((await logEntries(page)).every((e) => e.status === 'пропуск'));
    await page.check('#log-bad');
    assert.equal(await text(page, '#log-placeholder'), 'Таких файлов нет.');
    await page.check('#log-all');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-save')]);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'UTF-8 with BOM');
    const lines = bytes.toString('utf8').slice(1).split('\r\n').filter((l) => l);
    assert.equal(lines[0], 'Статус;Файл;Папка;Подробности;Причина');
    assert.equal(lines.length, 281);
    const clip35 = lines.filter((l) => l.split(';')[1] === 'клип 35.mp4').map((l) => l.split(';')[2]);
    assert.deepEqual(clip35, [1, 2, 3, 4, 5, 6, 7].map((f) => `Поездка ${f}`), 'seven клип 35.mp4 told apart, in work order');
    assert.match(lines[1], /^будет сжат;клип 1\.mp4;Поездка 1;3,2 Мбит\/с → ~1 Мбит\/с;$/);

    // A failed file says its original is untouched and why it failed.
    await fillJob(page, { folder: copyOf(failDir), threshold: '1' });
    await page.click('#start');
    await waitUntil('the failed row', async () => (await page.getAttribute('body', 'data-end')) === 'failed' &&
      (await page.$$('#log li.bad .why')).length === 1, 120000);
    const why = await text(page, '#log li.bad .why');
    assert.match(why, /^оригинал не тронут: \S/);
    assert.equal((await logEntries(page)).length, 2, 'the list is the new job\'s');
    await page.screenshot({ path: shotPath('results-failed.png'), fullPage: true });
  });

  test('no stale text: a changed option clears the estimate; a stop counts only outcomes and names the file it cut; quit ends every tab', async (t) => {
    const { prog, page } = await session(t);
    const dir = copyOf(longDir);
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.click('#scan');
    await page.locator('#scan-summary').waitFor();
    for (const change of [() => page.fill('#threshold', '2'), () => page.selectOption('#preset', 'slow'), () => page.check('#mode-trash')]) {
      await page.click('#scan');
      await page.locator('#scan-summary').waitFor();
      await change();
      assert.equal(await page.isVisible('#scan-summary'), false);
    }
    await fillJob(page, { folder: dir, preset: 'veryslow', mode: 'orig' });
    await page.click('#start');
    await waitForEncode(page);
    await page.click('#stop');
    await waitState(page, 'finished', 30000);
    const end = await prog.progress();
    const rows = await logEntries(page);
    assert.equal(rows[0].status, 'остановлен');
    assert.equal(rows[0].name, end.name);
    assert.equal(rows[0].detail, 'файл не тронут');
    // The bars show what reached an outcome: the cut file's partial encode is not counted.
    assert.equal(Number(await page.getAttribute('#total-bar', 'aria-valuenow')), Math.floor(end.done_bytes * 100 / end.total_bytes));
    assert.equal(Number(await page.getAttribute('#file-bar', 'aria-valuenow')), 0);
    assert.equal(await page.isVisible('#where'), false, 'no current file once the job is over');
    await page.screenshot({ path: shotPath('stopped-truth.png'), fullPage: true });

    // Quit from one tab: the other shows the end by itself and stops asking.
    const other = await browser.context.newPage();
    t.after(() => other.close());
    await other.goto(prog.url);
    await other.locator('body[data-state=finished]').waitFor();
    let asks = 0;
    other.on('request', (r) => { if (new URL(r.url()).pathname === '/progress') asks += 1; });
    await page.click('#quit');
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal((await text(page, '#phase')).toLowerCase(), 'программа завершена');
    assert.equal(await text(page, '#file-pos'), '');
    await other.locator('#ended').waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await text(other, '#ended'), /Программа завершена/);
    const count = asks;
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(asks, count, 'the other tab stopped polling');
    await other.screenshot({ path: shotPath('other-tab-ended.png'), fullPage: true });
  });

  test('guards, the folder field and Russian words', async (t) => {
    const { prog, page } = await session(t);
    const six = path.join(work, 'Шесть');
    for (let k = 1; k <= 5; k += 1) headerOnlyMp4(path.join(six, `клип ${k}.mp4`), { bytes: 3000000 });
    headerOnlyMp4(path.join(six, 'тихий.mp4'), { bytes: 20000 });

    // A threshold at or below the cap warns.
    for (const [threshold, bitrate, warns] of [['10', '15', true], ['15', '15', true], ['18', '15', false], ['15,5', '15,9', false]]) {
      await page.fill('#threshold', threshold);
      await page.fill('#bitrate', bitrate);
      assert.equal((await text(page, '#guard-message')) !== '', warns, `${threshold} / ${bitrate}`);
    }
    // A path in double quotes is taken; numbers agree with their nouns, units keep to their numbers.
    await page.fill('#folder', `"${six}"`);
    await page.fill('#threshold', '18');
    await page.fill('#bitrate', '15');
    await page.click('#scan');
    await page.locator('#scan-summary').waitFor();
    assert.equal(await page.inputValue('#folder'), six);
    assert.match(await text(page, '#scan-message'), /^Внимание: 1 из 6 файлов будет пропущен — /);
    const words = await page.evaluate(() => [1, 2, 5, 11, 21, 22, 25, 111, 0].map((n) => window.KlipsorWords.plural(n, 'файл', 'файла', 'файлов'))
      .concat([1, 6, 11, 21].map((n) => window.KlipsorWords.ofFiles(n))));
    assert.deepEqual(words, ['файл', 'файла', 'файлов', 'файлов', 'файл', 'файла', 'файлов', 'файлов', 'файлов',
                             'из 1 файла', 'из 6 файлов', 'из 11 файлов', 'из 21 файла']);
    const shown = await text(page, '#main');
    assert.doesNotMatch(shown, /\d (МБ|ГБ|КБ|%|мин|ч\b|Мбит)/, 'a plain space between a number and its unit');
    assert.doesNotMatch(shown, /Мбит(?!\/с)/);

    // A file, and a folder the tool never looks into, are told beside the field.
    await page.fill('#folder', path.join(six, 'тихий.mp4'));
    await page.click('#scan');
    await waitUntil('the file message', async () => (await text(page, '#folder-message')) === 'Это файл, а не папка');
    const kept = path.join(work, 'Съёмка_ORIGINAL');
    fs.mkdirSync(kept, { recursive: true });
    await page.fill('#folder', kept);
    await page.click('#start');
    await waitUntil('the excluded-folder message', async () =>
      (await text(page, '#folder-message')) === 'Папка не просматривается: в её пути есть «_ORIG»');
    assert.equal(await text(page, '#job-message'), '', 'no «Запускаю…» left over');

    // Overwriting: the warning is a live alert, and a start asks once; declined, nothing starts.
    await page.fill('#folder', six);
    await page.check('#mode-overwrite');
    assert.equal(await page.getAttribute('#overwrite-warning', 'role'), 'alert');
    assert.match(await text(page, '#overwrite-warning'), /безвозвратно/);
    await page.click('#start');
    await waitUntil('the overwrite question', () => dialogOpen(page, 'overwrite-dialog'));
    await page.screenshot({ path: shotPath('overwrite-question.png') });
    await page.click('#overwrite-no');
    assert.equal(await dialogOpen(page, 'overwrite-dialog'), false);
    const state = await prog.progress();
    assert.equal(state.running || state.finished, false, 'no job was started');
    // A dry run overwrites nothing and does not ask.
    await page.check('#dryrun');
    await page.click('#start');
    await waitState(page, 'finished', 60000);
    assert.equal(await dialogOpen(page, 'overwrite-dialog'), false);
  });

  test('at 200 % zoom in the narrowest window nothing scrolls sideways', async (t) => {
    const { page } = await session(t);
    await page.setViewportSize({ width: 340, height: 700 });   // the window's least width, 680, at 200 %
    const sideways = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(await sideways(), 0, 'idle');
    const deep = path.join(work, 'Очень длинное название папки с видео', 'и ещё одна вложенная папка с длинным именем');
    headerOnlyMp4(path.join(deep, 'очень-длинное-имя-файла-без-пробелов-которое-не-помещается.mp4'), { bytes: 400000 });
    await fillJob(page, { folder: deep, dryrun: true, threshold: '1' });
    await page.check('#mode-overwrite');
    await page.click('#scan');
    await page.locator('#scan-summary').waitFor();
    await page.click('#start');
    await waitState(page, 'finished', 60000);
    await page.locator('#log li').first().waitFor();
    assert.equal(await sideways(), 0, 'after a job, with the log and the warning');
    await page.screenshot({ path: shotPath('zoom-200.png'), fullPage: true });
  });
});
