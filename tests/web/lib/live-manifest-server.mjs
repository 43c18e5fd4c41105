// A stand-in for the maker's update server: serves the manifests a test sets, records every
// request, can hold replies back, and can play an unreachable server.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { webDir } from './page.mjs';

export const MANIFEST_PATHS = [
  '/products/Kalvo/update.json',
  '/products/kalvo/update.json',
  '/products/orvane/update.json',
];

export async function startManifestServer() {
  const manifest = {
    // path -> { status = 200, body (JSON value, or raw text with raw: true), cors = true }
    routes: new Map(),
    requests: [],
    held: [],
    hold: false,
    down: false,
    reset() {
      this.routes.clear();
      this.requests = [];
      this.hold = false;
      this.down = false;
    },
    release() {
      for (const send of this.held.splice(0)) send();
    },
  };
  const server = createServer((request, response) => {
    if (manifest.down) {
      request.socket.destroy();
      return;
    }
    manifest.requests.push(request.url);
    const route = manifest.routes.get(new URL(request.url, 'http://x').pathname) ?? { status: 404, body: 'missing', raw: true };
    const send = () => {
      const headers = { 'content-type': 'application/json' };
      if (route.cors !== false) headers['access-control-allow-origin'] = '*';
      response.writeHead(route.status ?? 200, headers);
      response.end(route.raw ? route.body : JSON.stringify(route.body));
    };
    if (manifest.hold) manifest.held.push(send);
    else send();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  manifest.origin = `http://127.0.0.1:${server.address().port}`;
  manifest.close = () => {
    manifest.release();
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return manifest;
}

// Builds the page into a temporary folder with its update server set to `updateServer`.
export function buildPageFor(updateServer) {
  const outDir = mkdtempSync(path.join(os.tmpdir(), 'kalvo-page-'));
  execFileSync(process.execPath, [path.join(webDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: webDir,
    env: { ...process.env, VITE_UPDATE_SERVER: updateServer },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return outDir;
}
