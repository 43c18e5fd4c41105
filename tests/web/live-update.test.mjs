// The update check against a local manifest server: which manifest entry counts, what the
// modal shows, and what its buttons do.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';
import { appState, clearCalls, hasClass, openPage, waitForCalls, waitForConsole, waitForText } from './lib/live-page.mjs';
import { MANIFEST_PATHS, buildPageFor, startManifestServer } from './lib/live-manifest-server.mjs';
import { launchBrowser, serveDir } from './lib/page.mjs';

const NO_MANIFEST = 'No update manifest found or server unreachable.';

let manifest;
let pageDir;
let site;
let browser;

before(async () => {
  manifest = await startManifestServer();
  pageDir = buildPageFor(manifest.origin);
  site = await serveDir(pageDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.close();
  await manifest?.close();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

beforeEach(() => manifest.reset());

function serve(...bodies) {
  bodies.forEach((route, index) => route && manifest.routes.set(MANIFEST_PATHS[index], route));
}

const open = (options = {}) => openPage(browser, site.origin, { updateServer: true, state: appState(), ...options });

const modal = (page) =>
  page.evaluate(() => {
    // The display the check gave each part (in the column, the browser computes "block").
    const shown = (id) => document.getElementById(id).style.display;
    return {
      title: document.getElementById('update-title').textContent,
      desc: document.getElementById('update-desc').textContent,
      installed: document.getElementById('update-installed-ver').textContent,
      latest: document.getElementById('update-latest-ver').textContent,
      close: shown('btn-close-update-modal'),
      exit: shown('btn-update-exit-app'),
      notesSection: shown('update-changelog-section'),
      notes: [...document.querySelectorAll('#update-changelog-list > *')].map((item) => item.textContent),
      markup: document.querySelectorAll('#update-changelog-list b, #update-changelog-list i').length,
    };
  });

async function waitForModal(page) {
  await page.waitForFunction(() => document.getElementById('update-modal').classList.contains('active'));
  return modal(page);
}

const AVAILABLE = 'A new version of Kalvo PC is available. Update to get the latest features and bug fixes.';
const REQUIRED = 'A newer Kalvo PC build is required to continue. Update to continue using the app.';

describe('manifest entries that show the modal', () => {
  const cases = [
    {
      name: 'a 404 on the first path, a desktop-only entry on the second',
      routes: [null, { body: { desktop: { latestVersionCode: 2 } } }],
      shows: { title: 'Update Available', desc: AVAILABLE, latest: 'v0.1.0 (2)', close: 'block', exit: 'none', notesSection: 'none', notes: [] },
    },
    {
      name: 'a code given as text',
      routes: [{ body: { linux: { latestVersionCode: '3', latestVersionName: '1.2.0' } } }],
      shows: { title: 'Update Available', latest: 'v1.2.0 (3)' },
    },
    {
      name: 'a minimum above this build',
      routes: [{ body: { windows: { minimumVersionCode: 2, latestVersionCode: 1 } } }],
      shows: { title: 'Update Required', desc: REQUIRED, latest: 'v0.1.0 (1)', close: 'none', exit: 'inline-block' },
    },
    {
      name: 'forceUpdate as text is no forced update',
      routes: [{ body: { windows: { latestVersionCode: 2, forceUpdate: 'true' } } }],
      shows: { title: 'Update Available', close: 'block', exit: 'none' },
    },
    {
      name: 'a forced update with three notes, markup shown as text',
      routes: [{
        body: {
          windows: {
            latestVersionCode: 2,
            forceUpdate: true,
            latestChangelog: { version: 'v2', date: 'today', notes: ['one', '<b>two</b>', 'three'] },
          },
        },
      }],
      shows: { title: 'Update Required', close: 'none', exit: 'inline-block', notesSection: 'flex', notes: ['one', '<b>two</b>', 'three'], markup: 0 },
    },
    {
      name: 'release notes when the change list has none',
      routes: [{ body: { windows: { latestVersionCode: 2, releaseNotes: '<i>Faster</i>', latestChangelog: { notes: [] } } } }],
      shows: { notesSection: 'flex', notes: ['<i>Faster</i>'], markup: 0 },
    },
    {
      name: '200,000 notes, the first of megabytes: the first 20, each cut to 500 characters',
      routes: [{
        body: {
          windows: {
            latestVersionCode: 2,
            latestChangelog: { notes: ['x'.repeat(3_000_000), ...Array.from({ length: 199_999 }, (_, i) => `note ${i + 1}`)] },
          },
        },
      }],
      shows: {
        notesSection: 'flex',
        notes: [`${'x'.repeat(500)}\u2026`, ...Array.from({ length: 19 }, (_, i) => `note ${i + 1}`)],
      },
    },
    {
      name: 'long release notes are cut between characters, never inside one',
      routes: [{ body: { windows: { latestVersionCode: 2, releaseNotes: `${'a'.repeat(499)}\u{1F600}${'b'.repeat(2_000_000)}` } } }],
      shows: { notesSection: 'flex', notes: [`${'a'.repeat(499)}\u{1F600}\u2026`] },
    },
    {
      name: 'a note of exactly 500 characters is shown whole',
      routes: [{ body: { windows: { latestVersionCode: 2, latestChangelog: { notes: ['\u{1F600}'.repeat(500)] } } } }],
      shows: { notes: ['\u{1F600}'.repeat(500)] },
    },
    {
      name: 'entries all missing or null go on to the next path',
      routes: [{ body: { windows: null, desktop: false, linux: 0 } }, null, { body: { android: { latestVersionCode: 5 } } }],
      shows: { latest: 'v0.1.0 (5)' },
      requests: 3,
    },
  ];
  for (const { name, routes, shows, requests } of cases) {
    test(name, async () => {
      serve(...routes);
      const page = await open();
      const shown = await waitForModal(page);
      for (const [key, value] of Object.entries(shows)) assert.deepEqual(shown[key], value, key);
      assert.equal(shown.installed, 'v0.1.0 (1)');
      assert.equal(manifest.requests.length, requests ?? routes.length);
      // A path that answers with an error status is passed over without a warning.
      assert.ok(!page.consoleLines.some((line) => line.text.startsWith('Failed to fetch update manifest')));
      await page.close();
    });
  }

  test('the request carries the build and a cache-breaking clock', async () => {
    serve({ body: { windows: { latestVersionCode: 2 } } });
    const page = await open();
    await waitForModal(page);
    const [request] = manifest.requests;
    const match = /^\/products\/Kalvo\/update\.json\?package=com\.tavrine\.kalvo&versionCode=1&versionName=0\.1\.0&t=(\d+)$/.exec(request);
    assert.ok(match, request);
    assert.ok(Math.abs(Number(match[1]) - 1_900_000_000_000) < 10_000, match[1]);
    await page.close();
  });
});

describe('manifests that show nothing', () => {
  const cases = [
    { name: 'this build is the latest, even when forced', entry: { latestVersionCode: 1, minimumVersionCode: 1, forceUpdate: true } },
    { name: 'a code of letters', entry: { latestVersionCode: 'abc' } },
    { name: 'a code of 0', entry: { latestVersionCode: 0 } },
    { name: 'a negative code', entry: { latestVersionCode: -2 } },
  ];
  // Each starts from a shown update, so the end of "Check Again" marks the end of the check.
  for (const { name, entry } of cases) {
    test(name, async () => {
      serve({ body: { windows: { latestVersionCode: 2 } } });
      const page = await open();
      await waitForModal(page);
      serve({ body: { windows: entry } });
      await page.click('#btn-update-check-again');
      await waitForText(page, '#btn-update-check-again', 'Check Again');
      assert.equal(await hasClass(page, '#update-modal', 'active'), false);
      assert.equal(manifest.requests.length, 2);
      await page.close();
    });
  }

  test('failed attempts warn and go on; none found says so once', async () => {
    serve({ raw: true, body: 'not json' }, { body: { windows: { latestVersionCode: 2 } }, cors: false }, { raw: true, body: 'null' });
    const page = await open();
    await waitForConsole(page, (line) => line.text === NO_MANIFEST);
    const warnings = page.consoleLines.filter((line) => line.type === 'warning').map((line) => line.text.split(' ').slice(0, 7).join(' '));
    assert.deepEqual(
      warnings,
      MANIFEST_PATHS.map((path) => `Failed to fetch update manifest from ${manifest.origin}${path}:`),
    );
    assert.equal(await hasClass(page, '#update-modal', 'active'), false);
    await page.close();
  });
});

describe('modal buttons', () => {
  test('Update Now opens the manifest address, else the default download page', async () => {
    serve({ body: { windows: { latestVersionCode: 2, updateUrl: 'https://downloads.example/kalvo' } } });
    const page = await open();
    await waitForModal(page);
    await clearCalls(page);
    await page.click('#btn-update-now');
    assert.deepEqual(await waitForCalls(page, 1), [{ command: 'open_url', args: { url: 'https://downloads.example/kalvo' } }]);
    assert.equal(await hasClass(page, '#update-modal', 'active'), true);

    serve({ body: { windows: { latestVersionCode: 3 } } });
    await page.click('#btn-update-check-again');
    await waitForText(page, '#update-latest-ver', 'v0.1.0 (3)');
    await page.click('#btn-update-now');
    assert.deepEqual((await waitForCalls(page, 2))[1], {
      command: 'open_url',
      args: { url: `${manifest.origin}/products/Kalvo/downloads` },
    });
    await page.close();
  });

  test('Check Again waits for its check, then hides a modal no longer needed', async () => {
    serve({ body: { windows: { latestVersionCode: 2 } } });
    const page = await open();
    await waitForModal(page);
    serve({ body: { windows: { latestVersionCode: 1 } } });
    manifest.hold = true;
    await page.click('#btn-update-check-again');
    await waitForText(page, '#btn-update-check-again', 'Checking...');
    assert.equal(await page.isDisabled('#btn-update-check-again'), true);
    for (let waited = 0; manifest.held.length === 0; waited += 20) {
      assert.ok(waited < 5000, 'the check sent no request');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    manifest.release();
    await page.waitForFunction(() => !document.getElementById('update-modal').classList.contains('active'));
    await waitForText(page, '#btn-update-check-again', 'Check Again');
    assert.equal(await page.isDisabled('#btn-update-check-again'), false);
    await page.close();
  });

  test('Check Again with the server unreachable leaves the modal as it was', async () => {
    serve({ body: { windows: { latestVersionCode: 2, forceUpdate: true, releaseNotes: 'Fixes' } } });
    const page = await open();
    const before = await waitForModal(page);
    manifest.down = true;
    await page.click('#btn-update-check-again');
    await waitForConsole(page, (line) => line.text === NO_MANIFEST);
    await waitForText(page, '#btn-update-check-again', 'Check Again');
    assert.equal(await hasClass(page, '#update-modal', 'active'), true);
    assert.deepEqual(await modal(page), before);
    await page.close();
  });

  test('the close button hides an optional update; Exit App ends a required one', async () => {
    serve({ body: { windows: { latestVersionCode: 2 } } });
    const optional = await open();
    await waitForModal(optional);
    await optional.click('#update-modal', { position: { x: 5, y: 5 } });
    assert.equal(await hasClass(optional, '#update-modal', 'active'), true);
    await optional.click('#btn-close-update-modal');
    assert.equal(await hasClass(optional, '#update-modal', 'active'), false);
    await optional.close();

    serve({ body: { windows: { minimumVersionCode: 2 } } });
    const required = await open();
    await waitForModal(required);
    await clearCalls(required);
    await required.click('#btn-update-exit-app');
    assert.deepEqual(await waitForCalls(required, 1), [{ command: 'exit_app', args: {} }]);
    await required.close();
  });
});

test('without the shell the built-in entry shows, and nothing is requested', async () => {
  const page = await open({ bridge: false });
  assert.deepEqual(await waitForModal(page), {
    title: 'Update Required',
    desc: REQUIRED,
    installed: 'v0.1.0 (1)',
    latest: 'v1.0.3 (4)',
    close: 'none',
    exit: 'inline-block',
    notesSection: 'flex',
    notes: ['fixed some known issues such as website restriction card disappearing .'],
    markup: 0,
  });
  assert.deepEqual(manifest.requests, []);
  await page.screenshot({ path: '/tmp/kalvo-update-modal.png' });
  await page.close();
});
