// A real browser as the bridge's client. A web page on another local origin is refused,
// whether its request carries an Origin or not and whether the page fetches, links, or has
// the browser prefetch or prerender the bridge's addresses through speculation rules;
// nothing it does counts a block or fakes the extension's heartbeat. Fetches from the
// background of real extensions are served, even when cookies of local web apps make
// them several KiB long.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const serverPath = process.env.KALVO_BRIDGE_TEST_SERVER;
let server, serverLines, bridgePort, bridge, pageServer, pageOrigin, recorder, recorded, scratch, context, page;

async function nextLine() {
  const { value, done } = await serverLines.next();
  assert.ok(!done, 'the bridge test server ended early');
  return value;
}

// The state as the server holds it, and whether it was saved, asked without a request to
// the bridge.
async function serverState() {
  server.stdin.write('state\n');
  return JSON.parse(await nextLine());
}
async function serverSaved() {
  server.stdin.write('saved\n');
  return JSON.parse(await nextLine());
}

async function assertUntouched() {
  const state = await serverState();
  assert.equal(state.block_count, 0);
  assert.equal(state.extension_active, false);
  assert.equal(state.last_extension_ping, 0);
  assert.equal(await serverSaved(), false);
}

// An unpacked extension whose service worker offers `probe(url, init)`.
function writeExtension(name, hostPermissions) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name, version: '1.0',
    background: { service_worker: 'worker.js' },
    ...(hostPermissions ? { host_permissions: ['http://127.0.0.1/*'] } : {}),
  }));
  fs.writeFileSync(path.join(dir, 'worker.js'),
    'self.probe = async (url, init) => { const r = await fetch(url, init); return { status: r.status, body: await r.text() }; };\n');
  return dir;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

before(async () => {
  assert.ok(serverPath, 'KALVO_BRIDGE_TEST_SERVER names the test server binary');
  server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  serverLines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
  bridgePort = Number(await nextLine());
  bridge = `http://127.0.0.1:${bridgePort}`;

  // Any web site; /speculation declares speculation rules for the bridge's addresses.
  pageServer = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    if (request.url === '/speculation') {
      const rules = {
        prefetch: [{ source: 'list', eagerness: 'immediate', urls: [`${bridge}/block?pattern=prefetch`, `${bridge}/status?prefetch`] }],
        prerender: [{ source: 'list', eagerness: 'immediate', urls: [`${bridge}/block?pattern=prerender`, `${bridge}/status?prerender`] }],
      };
      response.end(`<!doctype html><title>some site</title><script type="speculationrules">${JSON.stringify(rules)}</script><p>any web page`);
    } else {
      response.end('<!doctype html><title>some site</title><p>any web page</p>');
    }
  });
  pageOrigin = `http://127.0.0.1:${await listen(pageServer)}`;

  // Another local web app on 127.0.0.1, which shows what the browser sends there.
  recorded = [];
  recorder = http.createServer((request, response) => {
    recorded.push(request.headers);
    response.writeHead(200, { 'Access-Control-Allow-Origin': '*' });
    response.end('{}');
  });
  await listen(recorder);

  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvo-bridge-browser-'));
  const extensions = [writeExtension('with-host-permission', true), writeExtension('without-host-permission', false)];
  context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', `--disable-extensions-except=${extensions.join(',')}`,
      `--load-extension=${extensions.join(',')}`],
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`${pageOrigin}/`);
});

after(async () => {
  await context?.close();
  pageServer?.close();
  recorder?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  if (server) {
    server.stdin.end();
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once('exit', resolve)));
  }
});

test('a page on another origin cannot read the status or count a block', async () => {
  await page.goto(`${pageOrigin}/`);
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

  await assertUntouched();
});

test('speculation rules of a page cannot count a block or fake the heartbeat', async () => {
  const speculative = await context.newPage();
  const devtools = await context.newCDPSession(speculative);
  await devtools.send('Preload.enable');
  // The last status the browser reports for each address, as prefetch and as prerender.
  const prefetched = new Map();
  const prerendered = new Map();
  devtools.on('Preload.prefetchStatusUpdated', (event) => prefetched.set(event.prefetchUrl, event));
  devtools.on('Preload.prerenderStatusUpdated', (event) => prerendered.set(event.key.url, event));
  const settled = (events, url) => ['Failure', 'Success', 'Ready'].includes(events.get(url)?.status);

  await speculative.goto(`${pageOrigin}/speculation`);
  const prefetchUrls = [`${bridge}/block?pattern=prefetch`, `${bridge}/status?prefetch`];
  const prerenderUrls = [`${bridge}/block?pattern=prerender`, `${bridge}/status?prerender`];
  const giveUp = Date.now() + 30000;  // only a guard against a hung test
  const all = [...prefetchUrls, ...prerenderUrls];
  while (!all.every((url) => settled(prefetched, url)) || !prerenderUrls.every((url) => settled(prerendered, url))) {
    assert.ok(Date.now() < giveUp, `the browser never finished: ${JSON.stringify([...prefetched.values(), ...prerendered.values()])}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // The browser did ask the bridge, and was refused. A prerender starts with a fetch of
  // its own ("Sec-Purpose: prefetch;prerender"), reported among the prefetches; that fetch
  // is what reaches the bridge even where DevTools holds the prerendering itself back.
  for (const url of all) {
    assert.equal(prefetched.get(url)?.status, 'Failure', url);
    assert.equal(prefetched.get(url).prefetchStatus, 'PrefetchFailedNon2XX', url);
  }
  for (const url of prerenderUrls) assert.equal(prerendered.get(url).status, 'Failure', url);
  await speculative.close();

  await assertUntouched();
});

test('an address the user opens in the browser is refused too', async () => {
  const response = await page.goto(`${bridge}/status`);
  assert.equal(response.status(), 403);
  await assertUntouched();
});

test('the background fetches of extensions are served, with the cookies of local web apps', async () => {
  // Cookies ignore the port: those of any web app on 127.0.0.1 go to the bridge as well.
  const cookie = { domain: '127.0.0.1', path: '/', expires: Math.floor(Date.now() / 1000) + 3600 };
  await context.addCookies([1, 2, 3].map((n) => ({ ...cookie, name: `app${n}`, value: 'v'.repeat(1500) })));

  const workers = new Map();
  while (workers.size < 2) {
    for (const worker of context.serviceWorkers()) workers.set(worker.url(), worker);
    if (workers.size < 2) await context.waitForEvent('serviceworker', { timeout: 5000 }).catch(() => {});
  }
  const recorderUrl = `http://127.0.0.1:${recorder.address().port}/`;
  let blocks = 0;
  let longest = 0;
  for (const worker of workers.values()) {
    const probe = (url, init) => worker.evaluate(([url, init]) => self.probe(url, init), [url, init]);
    // Without host permission a fetch with credentials fails CORS against "*", so such an
    // extension cannot send the cookies.
    const withPermission = (await worker.evaluate(() => chrome.runtime.getManifest().host_permissions)) !== undefined;
    for (const credentials of withPermission ? ['include', 'same-origin'] : ['same-origin', 'omit']) {
      recorded.length = 0;
      await probe(recorderUrl, { credentials });
      const size = Object.entries(recorded[0]).reduce((sum, [name, value]) => sum + name.length + value.length + 4, 0);
      longest = Math.max(longest, size);

      const status = await probe(`${bridge}/status`, { credentials });
      assert.equal(status.status, 200, worker.url());
      assert.equal(JSON.parse(status.body).extension_active, true);

      for (const mode of ['cors', 'no-cors']) {
        const block = await probe(`${bridge}/block?pattern=extension`, { method: 'POST', mode, credentials });
        blocks += 1;
        if (mode === 'cors') {
          assert.deepEqual(block, { status: 200, body: `{"status":"blocked","pattern":"extension","block_count":${blocks}}` });
        }
      }
    }
  }
  assert.ok(longest > 4096, `the longest request was ${longest} bytes`);
  const state = await serverState();
  assert.equal(state.block_count, blocks);
  assert.equal(state.extension_active, true);
  assert.equal(await serverSaved(), true);
});
