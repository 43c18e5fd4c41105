// Start-up order, the two engine events, the blocking overlay and the resize redraw.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  NOW,
  appState,
  builtPage,
  emit,
  hasClass,
  text,
  waitForConsole,
  waitForText,
} from './lib/live-page.mjs';

const NO_MANIFEST = 'No update manifest found or server unreachable.';

const { open } = builtPage();
const steps = (page) => page.evaluate(() => window.__fake.steps);

describe('start-up', () => {
  test('the state comes first, then both listeners, then the update check', async () => {
    const page = await open({ state: appState({ weekly_history: [4, 4, 4, 4, 4, 4, 4] }) });
    await waitForText(page, '#large-stat-blocks', '28');
    // Tests never reach the maker's server: every path fails, quietly for the user.
    await waitForConsole(page, (line) => line.text === NO_MANIFEST);
    assert.deepEqual(await steps(page), [
      'get_state',
      'listen state-updated',
      'listen block-triggered',
      'fetch /products/Kalvo/update.json',
      'fetch /products/kalvo/update.json',
      'fetch /products/orvane/update.json',
    ]);
    await page.close();
  });

  test('without a first state the page keeps its markup until state-updated', async () => {
    const page = await open({ failures: { get_state: 'state lock failed' } });
    await waitForConsole(page, (line) => line.type === 'error' && line.text.startsWith('Error fetching initial state:'));
    assert.deepEqual(
      await page.evaluate(() => ['stat-blocks-today', 'stat-time-saved', 'stat-sessions'].map((id) => document.getElementById(id).textContent)),
      ['12', '5h 32m', '7'],
    );
    assert.equal(await text(page, '.focus-percent'), "You're 85% more focused than yesterday");
    await emit(page, 'state-updated', appState({ weekly_history: [1, 1, 1, 1, 1, 1, 1] }));
    await waitForText(page, '#stat-sessions', '3');
    await page.close();
  });

  test('a listener that cannot be registered ends the start-up there', async () => {
    const page = await open({ failures: { 'listen:state-updated': 'no event bridge' } });
    // The update check would have started within the same turn as the registrations.
    await page.evaluate(() => Promise.resolve());
    assert.deepEqual(await steps(page), ['get_state', 'listen state-updated']);
    assert.equal(await page.evaluate(() => window.__fake.handlers['block-triggered']), undefined);
    await page.close();
  });

  test('a reload starts again from the splash with no state', async () => {
    const page = await open({ state: appState({ mode: 'curious' }) });
    await waitForText(page, '#hero-subtitle', 'Smart Mode waiting for first scroll');
    await page.reload();
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('splash-screen')).display), 'flex');
    assert.deepEqual((await steps(page))[0], 'get_state');
    await page.close();
  });
});

describe('blocking overlay', () => {
  const cases = [
    { name: 'before any state', options: { failures: { get_state: 'state lock failed' } }, shows: 'Focus Shield Active' },
    { name: 'during a cooldown', options: { state: appState({ cooldown_until: NOW + 3598 }) }, shows: 'Cooldown: 59:58 left' },
    { name: 'after a cooldown has ended', options: { state: appState({ cooldown_until: NOW - 1 }) }, shows: 'Focus Shield Active' },
  ];
  for (const { name, options, shows } of cases) {
    test(name, async () => {
      const page = await open(options);
      assert.equal(await hasClass(page, '#blocking-overlay', 'active'), false);
      await emit(page, 'block-triggered', null);
      assert.equal(await hasClass(page, '#blocking-overlay', 'active'), true);
      assert.equal(await text(page, '#overlay-timer'), shows);
      await page.close();
    });
  }

  test('the text is set once per block and reads the last state', async () => {
    const page = await open({ state: appState({ mode: 'curious' }) });
    // The block that starts a cooldown comes before the state that holds it.
    await emit(page, 'block-triggered', null);
    assert.equal(await text(page, '#overlay-timer'), 'Focus Shield Active');
    await emit(page, 'state-updated', appState({ mode: 'curious', cooldown_until: NOW + 3600 }));
    await page.clock.runFor(2000);
    await emit(page, 'state-updated', appState({ mode: 'curious', cooldown_until: NOW + 3600 }));
    assert.equal(await text(page, '#overlay-timer'), 'Focus Shield Active');
    await emit(page, 'block-triggered', null);
    assert.equal(await text(page, '#overlay-timer'), 'Cooldown: 59:58 left');
    await page.clock.runFor(10_000);
    await emit(page, 'state-updated', appState({ mode: 'curious', cooldown_until: NOW + 3600 }));
    assert.equal(await text(page, '#overlay-timer'), 'Cooldown: 59:58 left');
    await page.screenshot({ path: '/tmp/kalvo-overlay.png' });
    await page.close();
  });
});

describe('window resize', () => {
  // Counts canvas repaints: every chart clears its canvas first.
  const repaintsOnResize = async (page, width) => {
    await page.evaluate(() => {
      window.__repaints = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (this.canvas.id !== 'splash-canvas') window.__repaints += 1;
        return clear.apply(this, args);
      };
    });
    const resized = page.evaluate(() => new Promise((resolve) => addEventListener('resize', resolve, { once: true })));
    await page.setViewportSize({ width, height: 680 });
    await resized;
    return page.evaluate(() => window.__repaints);
  };

  const cases = [
    { tab: 'analytics', canvases: ['analytics-bar-chart'] },
    { tab: 'plans', canvases: [] },
    { tab: 'blocked', canvases: [] },
    { tab: 'settings', canvases: [] },
  ];
  for (const { tab, canvases } of cases) {
    test(`on the ${tab} tab redraws ${canvases.length ? canvases.join(', ') : 'nothing'}`, async () => {
      const page = await open();
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await page.clock.runFor(30);
      assert.equal(await repaintsOnResize(page, 1100), canvases.length);
      if (canvases.length) {
        const [width, laidOut] = await page.evaluate((id) => {
          const canvas = document.getElementById(id);
          return [canvas.width, Math.round(canvas.getBoundingClientRect().width)];
        }, canvases[0]);
        assert.ok(Math.abs(width - laidOut) <= 1, `${width} vs ${laidOut}`);
      }
      await page.close();
    });
  }
});
