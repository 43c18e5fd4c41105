// A real browser as the bridge's client: a web page on another local origin is refused,
// whether its request carries an Origin or not, while a request that the user starts
// (a typed address here; the extension's background fetch in use) is served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const serverPath = process.env.KALVO_BRIDGE_TEST_SERVER;
let server, serverLines, bridgePort, pageServer, pageOrigin, browser, page;

async function nextLine() {
  const { value, done } = await serverLines.next();
  assert.ok(!done, 'the bridge test server ended early');
  return value;
}

// The state as the server holds it, read without a request to the bridge.
async function serverState() {
  server.stdin.write('state\n');
  return JSON.parse(await nextLine());
}

before(async () => {
  assert.ok(serverPath, 'KALVO_BRIDGE_TEST_SERVER names the test server binary');
  server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  serverLines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
  bridgePort = Number(await nextLine());

  pageServer = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>some site</title><p>any web page</p>');
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.goto(`${pageOrigin}/`);
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  if (server) {
    server.stdin.end();
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once('exit', resolve)));
  }
});

test('a page on another origin cannot read the status or count a block', async () => {
  const bridge = `http://127.0.0.1:${bridgePort}`;
  const results = await page.evaluate(async (bridge) => {
    const attempt = async (url, options) => {
      try {
        const response = await fetch(url, options);
        return { status: response.status, body: await response.text() };
      } catch (error) {
        return { error: error.name };
      }
    };
    return {
      status: await attempt(`${bridge}/status`),
      block: await attempt(`${bridge}/block?pattern=page`, { method: 'POST' }),
      // A custom header makes the browser ask with OPTIONS first; the refusal stops it.
      preflighted: await attempt(`${bridge}/block`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }),
      // These two carry no Origin at all.
      opaque: await attempt(`${bridge}/block?pattern=no-cors`, { mode: 'no-cors' }),
      image: await new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve('loaded');
        image.onerror = () => resolve('error');
        image.src = `${bridge}/block?pattern=image`;
      }),
    };
  }, bridge);

  assert.deepEqual(results.status, { status: 403, body: '{"error":"forbidden"}' });
  assert.deepEqual(results.block, { status: 403, body: '{"error":"forbidden"}' });
  assert.deepEqual(results.preflighted, { error: 'TypeError' });
  assert.deepEqual(results.opaque, { status: 0, body: '' });
  assert.equal(results.image, 'error');

  // A link on the page, followed by the user.
  await page.setContent(`<a id="link" href="${bridge}/block?pattern=link">open</a>`);
  const [linked] = await Promise.all([page.waitForResponse(`${bridge}/block?pattern=link`), page.click('#link')]);
  assert.equal(linked.status(), 403);

  const state = await serverState();
  assert.equal(state.block_count, 0);
  assert.equal(state.extension_active, false);
  assert.equal(state.last_extension_ping, 0);
});

test('a request without an Origin, such as a typed address, is served', async () => {
  const response = await page.goto(`http://127.0.0.1:${bridgePort}/status`);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'application/json');
  const body = JSON.parse(await response.text());
  assert.equal(body.extension_active, true);
  assert.deepEqual(body, await serverState());
});
