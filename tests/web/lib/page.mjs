// Shared by the page tests: serves the built page on an ephemeral loopback port and drives
// Debian's Chromium through playwright-core (installed with the page's npm packages).
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
export async function openPage(browser, origin, { init } = {}) {
  const context = await browser.newContext({ viewport: WINDOW });
  const page = await context.newPage();
  const log = { errors: [], outside: [], failed: [] };
  page.on('console', (msg) => msg.type() === 'error' && log.errors.push(msg.text()));
  page.on('pageerror', (err) => log.errors.push(String(err)));
  page.on('request', (req) => {
    if (!req.url().startsWith(origin) && !req.url().startsWith('data:')) log.outside.push(req.url());
  });
  page.on('response', (res) => res.status() >= 400 && log.failed.push(`${res.status()} ${res.url()}`));
  if (init) await page.addInitScript(init);
  await page.goto(`${origin}/`);
  return { page, context, log };
}
