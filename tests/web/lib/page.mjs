// Shared by the page tests: serves the built page on an ephemeral loopback port and drives
// Debian's Chromium through playwright-core (installed with the page's npm packages).
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const webDir = fileURLToPath(new URL('../../../web/', import.meta.url));
export const distDir = process.env.KALVO_WEB_DIST ?? path.join(webDir, 'dist');
export const WINDOW = { width: 960, height: 680 };

const requireFromWeb = createRequire(path.join(webDir, 'package.json'));
const { chromium } = requireFromWeb('playwright-core');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// A file server for one folder; a path that names no file is a 404, so a missing asset shows.
export async function serveDir(root) {
  const server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // Browsers ask for an icon the page never names; the shell answers such paths too.
    if (urlPath === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(root, rel);
    let ok = file.startsWith(path.resolve(root) + path.sep);
    try {
      ok = ok && statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync',
    ],
  });
}

// A fresh context at the window's size; records console errors, failed loads and every
// request that leaves the page's own origin.
// With clock, the page's timers run only when the test moves the fake clock on.
// script: false shows the document as the markup states it, before any script runs.
export async function openPage(browser, origin, { init, initArg, clock = false, script = true, path: pagePath = '/' } = {}) {
  const context = await browser.newContext({ viewport: WINDOW, javaScriptEnabled: script });
  const page = await context.newPage();
  const log = { errors: [], outside: [], failed: [], pending: new Set() };
  page.on('console', (msg) => msg.type() === 'error' && log.errors.push(msg.text()));
  page.on('pageerror', (err) => log.errors.push(String(err)));
  page.on('request', (req) => {
    log.pending.add(req);
    if (!req.url().startsWith(origin) && !req.url().startsWith('data:')) log.outside.push(req.url());
  });
  for (const done of ['requestfinished', 'requestfailed']) page.on(done, (req) => log.pending.delete(req));
  page.on('response', (res) => res.status() >= 400 && log.failed.push(`${res.status()} ${res.url()}`));
  if (clock) {
    // The installed clock runs until it is paused: the pause lies a minute ahead, since a busy
    // machine may take seconds between the two calls (no page is loaded yet to notice).
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(60_000);
  }
  context.setDefaultTimeout(60_000);
  if (init) await page.addInitScript(init, initArg);
  await page.goto(`${origin}${pagePath}`);
  return { page, context, log };
}

// Waits until no request of the page has been open for half a second, at most a minute; a
// request still open then is named. Counted from the page's own requests rather than taken
// from the browser's network-idle signal, which on a loaded machine has run out its minute
// without saying what it waited for.
export async function networkQuiet(log, { quietMs = 500, limitMs = 60_000 } = {}) {
  const end = Date.now() + limitMs;
  let quietSince = null;
  for (;;) {
    const now = Date.now();
    if (log.pending.size > 0) quietSince = null;
    else if (quietSince === null) quietSince = now;
    else if (now - quietSince >= quietMs) return;
    if (now > end) throw new Error(`requests still open: ${[...log.pending].map((r) => r.url()).join(', ')}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Pixels with any opacity on a canvas, counted in the page.
export function paintedPixels(page, id) {
  return page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let painted = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) painted++;
    return painted;
  }, id);
}

// The page's own modules served as they are written, for tests that call them directly.
export async function startDevServer() {
  const { createServer: createVite } = await import(
    pathToFileURL(path.join(webDir, 'node_modules/vite/dist/node/index.js')).href);
  const vite = await createVite({
    root: webDir,
    configFile: path.join(webDir, 'vite.config.js'),
    logLevel: 'silent',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, watch: null },
  });
  await vite.listen();
  const { port } = vite.httpServer.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => vite.close() };
}

// One server and one browser for a test file, started before its tests and closed after.
export function useBrowser(startServer, { before, after }) {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
