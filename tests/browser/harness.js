// Helpers for the browser tests: sticks made with browser_fixture, the real
// strovo-unlock serving them, and Debian's Chromium driven by playwright-core.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is not installed in tests/browser: run scripts/setup.sh');
}

const UNLOCK = process.env.STROVO_UNLOCK;
const FIXTURE = process.env.BROWSER_FIXTURE;
const ARTIFACTS = process.env.BROWSER_ARTIFACTS || path.join(__dirname, 'artifacts');
const CHROMIUM = process.env.BROWSER_CHROMIUM || '/usr/bin/chromium';
const PASSWORD = 'Sommer-Regen-42';

if (!UNLOCK || !FIXTURE) {
  throw new Error('STROVO_UNLOCK and BROWSER_FIXTURE must name the built programs (run through ctest)');
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A fresh profile per run: nothing carried over between runs.
async function launchBrowser() {
  const profile = tempDir('strovo-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
    locale: 'de-AT',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A stick: <dir>/.trelk/stick.strovo with its files, and optionally the
// notice file and logo beside it.
//   files: [[name, Buffer]], hinweis: object or raw text, logo: Buffer
function makeStick({ files = [], readonly = false, max, lock = false, fails, hinweis, logo } = {}) {
  const dir = tempDir('strovo-stick-');
  const trelk = path.join(dir, '.trelk');
  const src = path.join(dir, 'src');
  fs.mkdirSync(trelk);
  fs.mkdirSync(src);
  const container = path.join(trelk, 'stick.strovo');
  const args = [container, PASSWORD];
  if (readonly) args.push('-readonly');
  if (max !== undefined) args.push('-max', String(max));
  if (lock) args.push('-lock');
  if (fails !== undefined) args.push('-fails', String(fails));
  files.forEach(([name, data], i) => {
    const f = path.join(src, String(i));
    fs.writeFileSync(f, data);
    args.push(`${name}=${f}`);
  });
  const recovery = execFileSync(FIXTURE, args, { encoding: 'utf8' }).trim();
  if (hinweis !== undefined) {
    fs.writeFileSync(path.join(trelk, 'hinweis.json'),
      typeof hinweis === 'string' ? hinweis : JSON.stringify(hinweis, null, 2));
  }
  if (logo) fs.writeFileSync(path.join(trelk, 'logo.png'), logo);
  return {
    dir, container, password: PASSWORD, recovery,
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// Starts the real strovo-unlock on the container and waits for its address.
async function startUnlock(container, { stdinSecret } = {}) {
  const args = ['-no-browser', '-f', container];
  if (stdinSecret !== undefined) args.push('-password-stdin');
  const child = spawn(UNLOCK, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  if (stdinSecret !== undefined) child.stdin.end(stdinSecret + '\n');

  const deadline = Date.now() + 15000;
  let m;
  while (!(m = /Oberfläche: (http:\/\/127\.0\.0\.1:\d+\/\?t=([0-9a-f]{64}))\n/.exec(out))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`strovo-unlock did not start:\n${out}\n${err}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  const url = m[1];
  return {
    url,
    token: m[2],
    origin: new URL(url).origin,
    exited,
    stdout: () => out,
    stderr: () => err,
    running: () => child.exitCode === null && child.signalCode === null,
    stop(signal = 'SIGTERM') { if (child.exitCode === null && child.signalCode === null) child.kill(signal); },
  };
}

// Records what a page logs and loads. check() fails on any console error or
// warning, uncaught exception or security-policy violation, and on any
// request that leaves the program's own address. A test that provokes a
// refusal names it with allow(path, status), status being the HTTP status
// or the network error (such as 'ERR_CONNECTION_REFUSED'): the browser logs
// refused loads as errors.
function watch(page, origin) {
  const w = { problems: [], requests: [], allowed: [] };
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') {
      w.problems.push({ text: m.text(), url: m.location().url || '' });
    }
  });
  page.on('pageerror', (e) => w.problems.push({ text: `uncaught: ${e.message}`, url: '' }));
  page.on('request', (r) => w.requests.push(r.url()));
  w.allow = (pathname, status) => w.allowed.push({ pathname, status });
  w.requestsTo = (pathname) => w.requests.filter((u) => new URL(u).pathname.startsWith(pathname));
  w.check = () => {
    for (const u of w.requests) {
      assert.ok(u.startsWith(origin + '/'), `the page loaded something from elsewhere: ${u}`);
    }
    for (const p of w.problems) {
      const refused = /^Failed to load resource: (?:the server responded with a status of (\d+)|net::(ERR_\w+))/.exec(p.text);
      if (refused && p.url.startsWith(origin + '/')) {
        const pathname = new URL(p.url).pathname;
        const status = refused[1] ? Number(refused[1]) : refused[2];
        if (w.allowed.some((a) => pathname.startsWith(a.pathname) && a.status === status)) continue;
      }
      assert.fail(`browser console: ${p.text} ${p.url}`);
    }
  };
  return w;
}

// Surfaces policy violations as console errors even where the browser
// would only count them.
async function reportViolations(page) {
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`security policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
}

// A loopback proxy in front of the program whose way from the browser to
// the program can be slowed down (bytes per second) or held: uploads then
// take long enough to watch their progress, cancel them or leave the page.
async function slowProxy(targetPort) {
  const net = require('node:net');
  const state = { rate: Infinity, held: false, wakers: new Set() };
  const sockets = new Set();
  let ownHost;
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    upstream.pipe(client);
    const queue = [];
    let busy = false;
    const pump = () => {
      if (busy) return;
      busy = true;
      const step = () => {
        if (client.destroyed || upstream.destroyed) { busy = false; return; }
        if (queue.length === 0) { busy = false; drained(); return; }
        if (state.held) { state.wakers.add(step); return; }
        const chunk = queue.shift();
        upstream.write(chunk);
        drained();
        // The next piece when this one's share of the rate has passed.
        if (Number.isFinite(state.rate)) setTimeout(step, Math.max(1, (chunk.length / state.rate) * 1000));
        else setImmediate(step);
      };
      step();
    };
    // Held back bytes stay in the browser: reading pauses while any wait
    // here, so the browser's own count of bytes sent follows the rate.
    const drained = () => { if (queue.length === 0 && client.isPaused()) client.resume(); };
    // The program answers only requests addressed to its own host and
    // port: the browser's Host names the proxy's port and is put right.
    const fixHost = (d) => {
      const text = d.toString('latin1');
      const fixed = text.replace(ownHost, `$1${targetPort}\r\n`);
      return fixed === text ? d : Buffer.from(fixed, 'latin1');
    };
    client.on('data', (d) => { queue.push(fixHost(d)); client.pause(); pump(); });
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('close', end);
    upstream.on('close', end);
    client.on('error', end);
    upstream.on('error', end);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  ownHost = new RegExp(`(\\r\\nHost: *(?:127\\.0\\.0\\.1|localhost):)${port}\\r\\n`, 'gi');
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    set rate(v) { state.rate = v; },
    hold() { state.held = true; },
    release() {
      state.held = false;
      const w = [...state.wakers];
      state.wakers.clear();
      w.forEach((f) => f());
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// Runs axe-core in the page and fails on any violation of the WCAG A and AA
// rules, naming the rule and the elements.
const AXE = require.resolve('axe-core/axe.min.js');
async function checkA11y(page, what) {
  const source = fs.readFileSync(AXE, 'utf8');
  const result = await page.evaluate(async (src) => {
    if (!window.axe) (0, eval)(src);
    const r = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
    });
    return r.violations.map((v) => `${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, source);
  assert.deepEqual(result, [], `accessibility (${what})`);
}

function shotPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = {
  PASSWORD, launchBrowser, makeStick, startUnlock, watch, reportViolations, shotPath, slowProxy, checkA11y,
};
