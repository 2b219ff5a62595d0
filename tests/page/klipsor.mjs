// What the page tests share: clips made by the real ffmpeg, the real program started on a free port
// with nothing of the machine's own, Debian's chromium driven by playwright-core, and waits for
// conditions with generous bounds.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const PROGRAM = path.resolve(HERE, process.env.KLIPSOR_PROGRAM || '../../build/klipsor');
export const SHOTS = path.resolve(HERE, process.env.KLIPSOR_SHOTS || '../../build/page-shots');
const FFMPEG = process.env.KL_TEST_FFMPEG || '/usr/bin/ffmpeg';
const FFPROBE = process.env.KL_TEST_FFPROBE || '/usr/bin/ffprobe';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function removeDir(dir) {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

export async function waitUntil(what, check, timeoutMs = 30000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// ---- Clips --------------------------------------------------------------------------------------

function ffmpeg(args) {
  execFileSync(FFMPEG, ['-v', 'error', '-nostdin', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A lossless clip (far above any threshold we use) from FFmpeg's test sources.
export function losslessClip(file, { size = '320x240', seconds = 2 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=s=${size}:d=${seconds}`, '-f', 'lavfi', '-i', `sine=d=${seconds}`,
          '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '0', '-c:a', 'aac', file]);
}

// A clip well below 1 Mbit/s.
export function lowBitrateClip(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=160x120:d=2', '-f', 'lavfi', '-i', 'sine=d=2',
          '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '60k', '-c:a', 'aac', '-b:a', '32k', file]);
}

// One MP4 box, and the start of a file whose movie header says `seconds` (no media in it).
function mp4Box(type, payload) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + payload.length);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, payload]);
}
function mp4Head(seconds) {
  const mvhd = Buffer.alloc(100);
  mvhd.writeUInt32BE(1000, 12);                          // timescale
  mvhd.writeUInt32BE(Math.round(seconds * 1000), 16);    // duration
  return Buffer.concat([mp4Box('ftyp', Buffer.from('isom\0\0\x02\0isomiso2avc1mp41', 'latin1')), mp4Box('moov', mp4Box('mvhd', mvhd))]);
}

// An MP4 whose movie header says 2 s but whose media is garbage: it is selected (its size over
// 2 s is about 1.6 Mbit/s) and its encode fails.
export function brokenClip(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([mp4Head(2), mp4Box('mdat', Buffer.alloc(400000, 'Z'))]));
}

// The small folder: two clips to compress (one in a subfolder), one below the threshold and one
// Matroska file, whose bitrate is never read; every name is Cyrillic.
export const SMALL = {
  compress: ['Отпуск на море.mp4', path.join('Дача', 'Клип с дачи.mp4')],
  skip: ['тихий клип.mp4', 'Концерт.mkv'],
};
export function makeSmallFolder(dir) {
  losslessClip(path.join(dir, SMALL.compress[0]));
  losslessClip(path.join(dir, SMALL.compress[1]));
  lowBitrateClip(path.join(dir, SMALL.skip[0]));
  losslessClip(path.join(dir, SMALL.skip[1]));
}

// Clips whose encode at the slowest preset lasts some seconds, long enough to act on mid-encode.
export const LONG = ['Долгий 1.mp4', 'Долгий 2.mp4', 'Долгий 3.mp4'];
export function makeLongFolder(dir) {
  for (const name of LONG) losslessClip(path.join(dir, name), { size: '640x360', seconds: 8 });
}

// Every file below `dir` with its size and hash, keyed by its path relative to `dir`.
export function snapshot(dir) {
  const out = {};
  for (const rel of fs.readdirSync(dir, { recursive: true })) {
    const full = path.join(dir, rel);
    if (!fs.statSync(full).isFile()) continue;
    const bytes = fs.readFileSync(full);
    out[rel] = { size: bytes.length, sha: createHash('sha256').update(bytes).digest('hex') };
  }
  return out;
}

export function probeDuration(file) {
  const out = execFileSync(FFPROBE, ['-v', 'error', '-show_entries', 'format=duration', '-of', 'default=nw=1:nk=1', file]);
  return Number(String(out).trim());
}

// ---- The program ----------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts build/klipsor in browser mode with an environment of its own: no browser under the
// Program Files bases, no opener on PATH and no display, so it opens no window; its data and work
// directories go to a temporary folder.
// `env` adds to or replaces variables of that environment.
export async function startProgram({ env: extra = {} } = {}) {
  if (!fs.existsSync(PROGRAM)) throw new Error(`program not found: ${PROGRAM} (build the klipsor target first)`);
  const home = tempDir('kl-prog-');
  const empty = path.join(home, 'empty');
  const tmp = path.join(home, 'tmp');
  fs.mkdirSync(empty);
  fs.mkdirSync(tmp);
  const port = await freePort();
  const logFile = path.join(home, 'server.log');
  const env = {
    HOME: home, TMPDIR: tmp, PATH: empty, KL_PORT: String(port), KL_LOG: logFile,
    FFMPEG_BIN: FFMPEG, FFPROBE_BIN: FFPROBE,
    ProgramFiles: empty, 'ProgramFiles(x86)': empty, LOCALAPPDATA: empty,
    ...extra,
  };
  const child = spawn(PROGRAM, [], { cwd: empty, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  let startError = null;
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (e) => { startError = e; resolve({ code: null, signal: null, error: e }); });
  });
  const url = `http://127.0.0.1:${port}/`;
  const prog = {
    child, port, url, home, logFile, exited,
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    progress: async () => (await fetch(url + 'progress')).json(),
    async stop() {
      if (!startError && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      removeDir(home);
    },
  };
  try {
    await waitUntil('the program to answer', async () => {
      if (startError) throw new Error(`the program could not be started: ${startError.message}`);
      if (child.exitCode !== null) throw new Error(`the program ended at start (${child.exitCode}): ${stderr}`);
      try { return (await fetch(url + 'progress')).ok; } catch { return false; }
    }, 20000);
  } catch (e) {
    await prog.stop();
    throw e;
  }
  return prog;
}

// ---- The browser ----------------------------------------------------------------------------------

function findChromium() {
  if (process.env.CHROMIUM_BIN) return process.env.CHROMIUM_BIN;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try { fs.accessSync(candidate, fs.constants.X_OK); return candidate; } catch { /* next */ }
    }
  }
  throw new Error('chromium not found on PATH (scripts/setup.sh installs Debian\'s chromium)');
}

// Debian's chromium, headless, on a fresh profile that is removed again by close().
export async function launchBrowser() {
  const profile = tempDir('kl-chromium-');
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--disable-quic'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(), headless: true, args,
    viewport: { width: 760, height: 760 }, locale: 'ru-RU',
  });
  return {
    context,
    async close() { await context.close(); removeDir(profile); },
  };
}

// A program and a page on it for one test; both are ended when the test is over, and the test
// fails if the page script threw.
export async function pageSession(browser, t, { watchStreams = true } = {}) {
  const prog = await startProgram();
  const page = await browser.context.newPage();
  const scriptErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(e.message));
  t.after(async () => {
    await page.close();
    await prog.stop();
    if (scriptErrors.length) throw new Error(`the page script threw: ${scriptErrors.join('; ')}`);
  });
  if (watchStreams) await watchEventSources(page);
  await page.goto(prog.url);
  await page.locator('body[data-state=idle]').waitFor();
  return { prog, page };
}

// Counts the page's event streams and whether each is still open, so a test can see that the page
// opens one per job and closes it itself.
export function watchEventSources(page) {
  return page.addInitScript(() => {
    const Native = window.EventSource;
    window.__streams = [];
    window.EventSource = function (...args) {
      const es = new Native(...args);
      window.__streams.push(es);
      es.addEventListener('error', () => { es.__failed = true; });
      return es;
    };
    window.EventSource.prototype = Native.prototype;
  });
}
export function streamStates(page) {
  return page.evaluate(() => window.__streams.map((es) => es.readyState));
}

// How each of the page's streams stands: 'open', 'failed' (cut from outside: the page polls
// instead) or 'closed' (by the page itself).
export function streamEnds(page) {
  return page.evaluate(() => window.__streams.map((es) => (es.readyState === 1 ? 'open' : es.__failed ? 'failed' : 'closed')));
}

export function shotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name);
}

// An MP4 of `bytes` bytes whose movie header says `seconds`: the scan and the planning measure it
// without any media in it (a dry run never encodes it).
export function headerOnlyMp4(file, { seconds = 1, bytes = 100000 } = {}) {
  const head = mp4Head(seconds);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([head, mp4Box('mdat', Buffer.alloc(Math.max(0, bytes - head.length - 8), 'x'))]));
}
