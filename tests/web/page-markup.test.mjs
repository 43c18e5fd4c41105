// The built page in Chromium at the window's size, in mock mode: the markup's contract, the
// splash sequence, the charts, and that nothing is fetched from outside the program's origin.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { distDir, networkQuiet, openPage, paintedPixels, serveDir, useBrowser } from './lib/page.mjs';

// Every id the script relies on, in document order.
const IDS = [
  'splash-screen', 'splash-canvas', 'status-pill', 'extension-banner', 'btn-banner-guide',
  'tab-dashboard', 'hero-badge', 'hero-title', 'hero-subtitle', 'hero-stat-blocked',
  'mini-focus-line-canvas', 'focus-ring', 'ring-progress', 'btn-toggle-protection',
  'toggle-subtext', 'btn-view-all-plans', 'plan-shield', 'plan-curious', 'plan-onereel',
  'btn-view-analytics', 'stat-blocks-today', 'stat-time-saved', 'stat-sessions',
  'focus-trend-canvas', 'btn-manage-apps', 'toggle-yt', 'toggle-ig', 'toggle-moj',
  'tab-analytics', 'large-stat-blocks', 'large-stat-time', 'analytics-bar-chart', 'tab-plans',
  'val-cooldown', 'seek-cooldown', 'val-break', 'seek-break', 'btn-start-break', 'tab-blocked',
  'manage-toggle-yt', 'manage-toggle-ig', 'manage-toggle-moj', 'manage-toggle-fb',
  'manage-toggle-tt', 'input-website', 'btn-add-rule', 'rules-container', 'tab-settings',
  'toggle-startup', 'blocking-overlay', 'overlay-timer', 'btn-overlay-close', 'setup-modal',
  'btn-close-modal', 'carousel-slides', 'extension-path', 'btn-copy-path', 'btn-carousel-prev',
  'carousel-dots', 'btn-carousel-next', 'plans-modal', 'btn-close-plans-modal',
  'modal-plan-shield', 'modal-plan-curious', 'modal-plan-onereel', 'modal-val-break',
  'modal-seek-break', 'btn-modal-start-break',
];

const shared = useBrowser(() => serveDir(distDir), { before, after });

test('every id exists once, in document order, with its text at load', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { script: false });
  const found = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  for (const id of IDS) assert.equal(found.filter((f) => f === id).length, 1, id);
  assert.deepEqual(found.filter((id) => IDS.includes(id)), IDS);

  const texts = await page.evaluate(() => {
    const text = (sel) => document.querySelector(sel).textContent.trim();
    return {
      title: document.title,
      lang: document.documentElement.lang,
      badge: text('#hero-badge'),
      hero: text('#hero-title'),
      stats: ['#stat-blocks-today', '#stat-time-saved', '#stat-sessions'].map(text),
      large: ['#large-stat-blocks', '#large-stat-time'].map(text),
      banner: text('.banner-text'),
      pill: text('.dropdown-pill'),
      plan: text('#plan-shield .btn-select'),
      chips: [...document.querySelectorAll('.chip')].map((c) => c.dataset.pattern),
      switches: [...document.querySelectorAll('input[type=checkbox]')].every((c) => c.checked),
      sliders: ['seek-cooldown', 'seek-break', 'modal-seek-break'].map((id) => document.getElementById(id).value),
      prevDisabled: document.getElementById('btn-carousel-prev').disabled,
      ringOffset: getComputedStyle(document.getElementById('ring-progress')).strokeDashoffset,
      hidden: ['extension-banner', 'blocking-overlay', 'setup-modal', 'plans-modal'].map(
        (id) => getComputedStyle(document.getElementById(id)).display),
      rootDisplay: getComputedStyle(document.querySelector('.app-root')).display,
    };
  });
  assert.deepEqual(texts, {
    title: 'Kalvo',
    lang: 'en',
    badge: 'FOCUS MODE',
    hero: 'ACTIVE',
    stats: ['12', '5h 32m', '7'],
    large: ['0', '0h 0m'],
    banner: 'Extension Offline: Companion extension is inactive. Blocker requires it to inspect tab URLs.',
    pill: '7 Days ▾',
    plan: '✓ ACTIVE',
    chips: ['tiktok.com', 'reddit.com', 'twitter.com'],
    switches: true,
    sliders: ['60', '10', '10'],
    prevDisabled: true,
    ringOffset: '283px',
    hidden: ['none', 'none', 'none', 'none'],
    rootDisplay: 'none',
  });
  await context.close();
});

test('the stacking levels put the splash over the overlay over the modals', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { clock: true });
  const z = await page.evaluate(() =>
    ['.splash-screen', '.blocking-overlay', '#setup-modal', '#plans-modal', '.sidebar', '.content-panel', '.ambient-glow']
      .map((sel) => getComputedStyle(document.querySelector(sel)).zIndex));
  assert.deepEqual(z, ['99999', '9999', '1000', '1000', '10', '2', '1']);
  const capitals = await page.evaluate(() => getComputedStyle(document.querySelector('.brand-title')).textTransform);
  assert.equal(capitals, 'uppercase');
  await context.close();
});

test('the splash ends at 5600 ms, is gone at 6320 ms, and the charts are drawn', async () => {
  const { page, context, log } = await openPage(shared.browser, shared.server.origin, { clock: true });
  const display = () => page.evaluate(() => [
    getComputedStyle(document.querySelector('.app-root')).display,
    document.getElementById('splash-screen').classList.contains('exit'),
    getComputedStyle(document.getElementById('splash-screen')).display,
  ]);
  await page.clock.runFor(200);
  assert.ok((await paintedPixels(page, 'splash-canvas')) > 0, 'the waves are drawn');
  assert.ok((await paintedPixels(page, 'mini-focus-line-canvas')) > 0, 'the mini line is drawn behind the splash');
  await page.clock.runFor(5399);
  assert.deepEqual(await display(), ['none', false, 'flex']);
  await page.clock.runFor(1);
  assert.deepEqual(await display(), ['flex', true, 'flex']);
  assert.ok((await paintedPixels(page, 'focus-trend-canvas')) > 0, 'the trend chart is drawn');
  assert.equal(await page.textContent('.trend-badge'), '58%');
  await page.clock.runFor(720);
  assert.deepEqual(await display(), ['flex', true, 'none']);
  assert.deepEqual(log.errors, []);
  assert.deepEqual(log.failed, []);
  await context.close();
});

test('fonts come with the page and nothing is requested from another host', async () => {
  const { page, context, log } = await openPage(shared.browser, shared.server.origin);
  await page.evaluate(() => document.fonts.ready);
  const loaded = await page.evaluate(async () => {
    await Promise.all([document.fonts.load('800 16px Outfit'), document.fonts.load('900 16px Orbitron')]);
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
  });
  assert.ok(loaded.includes('Outfit 800'), loaded.join());
  assert.ok(loaded.includes('Orbitron 900'), loaded.join());
  await page.waitForLoadState('load');
  await networkQuiet(log);
  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.failed, []);
  await context.close();
});

// Values of the style sheet that a later or more specific rule could override by mistake.
// hover: the element under the pointer, its transitions and animations stopped so the end
// value shows at once.
const STYLE_VALUES = [
  { selector: '.plans-section .section-header-row', property: 'marginBottom', value: '4px' },
  { selector: '.right-section .section-header-row', property: 'marginBottom', value: '4px' },
  // A paragraph of a modal body reads in the soft colour, its description class included.
  { selector: '#plans-modal .desc', property: 'color', value: 'rgb(205, 218, 235)' },
  { selector: '#plans-modal .desc', property: 'marginBottom', value: '16px' },
  // A modal's card is a card: it lifts under the pointer like every other.
  { selector: '#plans-modal .modal-card', property: 'transform', value: 'matrix(1, 0, 0, 1, 0, -2)', hover: true },
];

test('the style sheet gives the values in force', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { clock: true });
  await page.clock.runFor(7000);  // past the splash
  await page.evaluate(() => {
    document.getElementById('update-modal').classList.remove('active');
    document.getElementById('plans-modal').classList.add('active');
  });
  for (const { selector, property, value, hover } of STYLE_VALUES) {
    if (hover) {
      await page.evaluate((sel) => Object.assign(document.querySelector(sel).style, { transition: 'none', animation: 'none' }), selector);
      await page.hover(selector, { position: { x: 20, y: 20 } });
    }
    const found = await page.evaluate(([sel, prop]) => getComputedStyle(document.querySelector(sel))[prop], [selector, property]);
    assert.equal(found, value, `${selector} ${property}`);
  }
  await context.close();
});
