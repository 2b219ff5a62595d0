// The Windows program end to end under Wine, as a user's unzipped package runs it: klipsor.exe
// with assets/, ffmpeg.exe and ffprobe.exe beside it (no tool variables set), driven over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';

const ROOT = path.resolve(import.meta.dirname, '../..');
const BUILD = process.env.KLIPSOR_WIN_BUILD || path.join(ROOT, 'build-windows');
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'kl_wine_e2e_'));
const APP = path.join(TMP, 'Мои программы', 'Клипсор');
// Wine sets LOCALAPPDATA from its own profile, whatever the caller's environment says.
const wineEcho = (v) => execFileSync('wine', ['cmd', '/c', `echo %${v}%`], { encoding: 'utf8' }).trim();
const LOCALAPPDATA = execFileSync('winepath', ['-u', wineEcho('LOCALAPPDATA')], { encoding: 'utf8' }).trim();
let port, program, exited;

const winpath = (p) => execFileSync('winepath', ['-w', p], { encoding: 'utf8' }).trim();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-y', '-hide_banner', '-loglevel', 'error', ...args], { stdio: 'inherit' });
}

async function get(target) {
  const r = await fetch(`http://127.0.0.1:${port}${target}`);
  return { status: r.status, type: r.headers.get('content-type'), body: Buffer.from(await r.arrayBuffer()) };
}
async function post(target, body = {}) {
  const r = await fetch(`http://127.0.0.1:${port}${target}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return r.json();
}
const progress = async () => JSON.parse((await get('/progress')).body.toString('utf8'));
// The state once its file share has read the same on five polls in a row.
const settled = async (timeout = 60000) => {
  const end = Date.now() + timeout;
  let last = await progress();
  for (let same = 0; same < 5; ) {
    if (Date.now() > end) throw new Error('the progress never settled; last state ' + JSON.stringify(last));
    await sleep(200);
    const s = await progress();
    same = s.file_pct === last.file_pct ? same + 1 : 0;
    last = s;
  }
  return last;
};
async function until(cond, ms = 240000) {
  const end = Date.now() + ms;
  for (;;) {
    const s = await progress();
    if (cond(s)) return s;
    if (Date.now() > end) throw new Error('timed out waiting; last state ' + JSON.stringify(s));
    await sleep(200);
  }
}

// A job folder with Cyrillic, space and apostrophe names and a subfolder.
function makeTree(dir, clip) {
  fs.mkdirSync(path.join(dir, "Поездка 'море'"), { recursive: true });
  fs.copyFileSync(clip, path.join(dir, 'Пляж 1.mp4'));
  fs.copyFileSync(clip, path.join(dir, "Поездка 'море'", "Закат д'Артаньяна.mov"));
  fs.writeFileSync(path.join(dir, 'заметки.txt'), 'не видео');
  return dir;
}

before(async () => {
  fs.mkdirSync(path.join(APP, 'assets'), { recursive: true });
  fs.rmSync(path.join(LOCALAPPDATA, 'Клипсор', 'server.log'), { force: true });
  fs.copyFileSync(path.join(BUILD, 'klipsor.exe'), path.join(APP, 'klipsor.exe'));
  for (const f of fs.readdirSync(path.join(BUILD, 'assets'))) fs.copyFileSync(path.join(BUILD, 'assets', f), path.join(APP, 'assets', f));
  fs.copyFileSync(process.env.KL_WIN_FFMPEG, path.join(APP, 'ffmpeg.exe'));
  fs.copyFileSync(process.env.KL_WIN_FFPROBE, path.join(APP, 'ffprobe.exe'));
  const src = ['-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=2', '-f', 'lavfi', '-i', 'sine=d=2', '-shortest',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '0', '-c:a', 'aac'];
  ffmpeg([...src, path.join(TMP, 'clip.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=640x360:d=8', '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '0',
          path.join(TMP, 'long.mp4')]);
  port = await freePort();
  const env = { ...process.env, KL_PORT: String(port) };
  delete env.FFMPEG_BIN;
  delete env.FFPROBE_BIN;
  delete env.KL_LOG;
  program = spawn('wine', [path.join(APP, 'klipsor.exe')], { env, stdio: 'ignore' });
  exited = new Promise((resolve) => program.on('exit', (code) => resolve(code)));
  for (let i = 0; ; i++) {
    try { await get('/progress'); break; } catch (e) { if (i > 600) throw e; await sleep(100); }
  }
});

after(() => {
  if (program && program.exitCode === null) program.kill('SIGKILL');
  fs.rmSync(TMP, { recursive: true, force: true });
});

const logText = () => fs.readFileSync(path.join(LOCALAPPDATA, 'Клипсор', 'server.log'));

test('the page, the logo and the log under LOCALAPPDATA with CR LF line ends', async () => {
  const page = await get('/');
  assert.equal(page.status, 200);
  assert.match(page.body.toString('utf8'), /Клипсор/);
  const logo = await get('/logo.png');
  assert.equal(logo.type, 'image/png');
  assert.deepEqual(logo.body.subarray(1, 4), Buffer.from('PNG'));
  for (let i = 0; i < 100 && !/по умолчанию/.test(logText().toString('utf8')); i++) await sleep(100);
  const log = logText().toString('utf8');
  assert.match(log, /\] сервер запущен на http:\/\/127\.0\.0\.1:\d+\/  ffmpeg=.*ffmpeg\.exe  ffprobe=.*ffprobe\.exe\r\n/);
  assert.match(log, /\] самотест .*ffprobe\.exe -> rc=0  ffprobe version/);
  assert.match(log, /\] WebView2 не загрузился — открываю запасной браузерный режим\r\n/);
  assert.match(log, /\] Окно открыто в браузере по умолчанию\r\n/);
  assert.ok(!/[^\r]\n/.test(log), 'every line ends with CR LF');
});

test('a scan of a Cyrillic tree', async () => {
  const dir = makeTree(path.join(TMP, 'Сканирование'), path.join(TMP, 'clip.mp4'));
  const r = await post('/scan', { dir: winpath(dir), threshold: 1, bitrate: 1 });
  assert.equal(r.count, 2);
  assert.equal(r.will_compress, 2);
  const missing = await post('/scan', { dir: winpath(path.join(TMP, 'нет')) });
  assert.equal(missing.error, 'Папка не найдена');
});

for (const [mode, kept] of [['trash', '_TRASH_Клипсор'], ['orig', '_ORIG'], ['overwrite', null]]) {
  test(`a job in mode ${mode}`, async () => {
    const dir = makeTree(path.join(TMP, `Задание ${mode}`), path.join(TMP, 'clip.mp4'));
    const before = fs.readFileSync(path.join(dir, 'Пляж 1.mp4'));
    assert.deepEqual(await post('/start', { dir: winpath(dir), mode, threshold: 1, bitrate: 1, preset: 'ultrafast' }), { ok: true });
    const s = await until((st) => st.finished && !st.running);
    assert.equal(s.done, 2, JSON.stringify(s.log));
    assert.equal(s.log[0].status, 'готово');
    assert.ok(fs.statSync(path.join(dir, 'Пляж 1.mp4')).size < before.length);
    if (kept) {
      // PowerShell is only a stub under Wine: mode trash falls back to the trash folder.
      assert.deepEqual(fs.readFileSync(path.join(dir, kept, 'Пляж 1.mp4')), before);
      assert.ok(fs.existsSync(path.join(dir, kept, "Поездка 'море'", "Закат д'Артаньяна.mov")));
    } else {
      assert.ok(!fs.existsSync(path.join(dir, '_ORIG')) && !fs.existsSync(path.join(dir, '_TRASH_Клипсор')));
    }
  });
}

test('the originals the jobs above set aside are listed, and deleted where their new file stands', async () => {
  for (const [mode, kept] of [['trash', '_TRASH_Клипсор'], ['orig', '_ORIG']]) {
    const dir = path.join(TMP, `Задание ${mode}`);
    const listed = await post('/originals', { dir: winpath(dir) });
    assert.equal(listed.count, 2, mode);
    assert.deepEqual(listed.folders, [winpath(path.join(dir, kept))], mode);
    const r = await post('/reclaim', { dir: winpath(dir) });
    assert.equal(r.removed, 2, JSON.stringify(r));
    assert.deepEqual(r.kept, [], mode);
    assert.ok(Number.isInteger(r.free_before) && Number.isInteger(r.free_after), JSON.stringify(r));
    assert.ok(!fs.existsSync(path.join(dir, kept)), `${mode}: the emptied tree is gone`);
    assert.ok(fs.existsSync(path.join(dir, 'Пляж 1.mp4')), mode);
  }
  assert.match(logText().toString('utf8'), /\] удалён оригинал '.*Пляж 1\.mp4' \(\d+ байт\)\r\n/);
});

test('pause suspends the Windows encoder, resume lets it go on, stop ends the job', async () => {
  const dir = path.join(TMP, 'Пауза');
  fs.mkdirSync(dir);
  fs.copyFileSync(path.join(TMP, 'long.mp4'), path.join(dir, 'длинный.mp4'));
  fs.copyFileSync(path.join(TMP, 'long.mp4'), path.join(dir, 'второй.mp4'));
  await post('/start', { dir: winpath(dir), mode: 'orig', threshold: 1, bitrate: 1, preset: 'veryslow' });
  await until((s) => s.phase === 'сжатие' && s.file_pct > 0);
  await post('/pause');
  // The encoder is suspended once /pause has answered; the progress lines it wrote before are
  // read after that, so the share is taken once it has stopped moving.
  const paused = (await settled()).file_pct;
  await sleep(3000);  // the span in which a running encoder would move on
  const still = await progress();
  assert.equal(still.file_pct, paused, 'no progress while paused');
  assert.equal(still.paused, true);
  await post('/resume');
  await until((s) => s.file_pct > paused || s.idx > 1, 120000);
  await post('/stop');
  const s = await until((st) => st.finished && !st.running);
  assert.equal(s.cancel, false);
  assert.ok(s.done + s.skip + s.fail < 2);
});

test('without ffmpeg.exe beside it the page is told at once and a real start is refused until it is back', async () => {
  const beside = path.join(APP, 'ffmpeg.exe');
  const away = path.join(TMP, 'ffmpeg.exe');
  fs.renameSync(beside, away);
  try {
    const tools = JSON.parse((await get('/tools')).body.toString('utf8'));
    assert.equal(tools.ffmpeg, false);
    assert.equal(tools.ffprobe, true);
    assert.match(tools.error, /^Не найдена программа FFmpeg \(«.*ffmpeg\.exe»\)/);
    assert.match(tools.error, /рядом с klipsor\.exe/);
    const dir = makeTree(path.join(TMP, 'без ffmpeg'), path.join(TMP, 'clip.mp4'));
    assert.deepEqual(await post('/start', { dir: winpath(dir), threshold: 0.001 }), { error: tools.error });
    assert.equal((await progress()).running, false);
  } finally {
    fs.renameSync(away, beside);
  }
  assert.deepEqual(JSON.parse((await get('/tools')).body.toString('utf8')), { ffmpeg: true, ffprobe: true });
});

test('quit ends the process with status 0', async () => {
  assert.deepEqual(await post('/quit'), { ok: true });
  assert.equal(await exited, 0);
});
