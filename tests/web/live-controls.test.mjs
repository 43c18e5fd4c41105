// Every control sends the command its user means, with the arguments the native side
// expects, and shows the reply.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import {
  DEFAULT_PATTERNS,
  NOW,
  PATTERNS,
  appState,
  builtPage,
  calls,
  clearCalls,
  emit,
  hasClass,
  isChecked,
  setNativeState,
  text,
  waitForCalls,
  waitForConsole,
  waitForText,
} from './lib/live-page.mjs';

const site = builtPage();

// A page whose first state is `fields`, with the record of start-up commands cleared.
async function pageWith(fields = {}, options = {}) {
  const page = await site.open({ state: appState(fields), ...options });
  await clearCalls(page);
  return page;
}

async function showTab(page, tab) {
  await page.click(`.nav-item[data-tab="${tab}"]`);
  await page.clock.runFor(30);
}

// Gives a slider a value with the keyboard, as a user would, firing input and change.
async function slideTo(page, selector, value) {
  await page.focus(selector);
  const current = Number(await page.inputValue(selector));
  const key = value > current ? 'ArrowRight' : 'ArrowLeft';
  for (let step = 0; step < Math.abs(value - current) / 5; step += 1) await page.keyboard.press(key);
}

// Handlers send synchronously, and a round trip into the page lets every pending reply
// settle, so an empty record now means nothing was or will be sent.
async function assertNothingSent(page) {
  await page.evaluate(() => Promise.resolve());
  assert.deepEqual(await calls(page), []);
}

describe('plans and breaks', () => {
  test('a plan card or plans modal row sets the mode and shows the reply', async () => {
    const page = await pageWith({ mode: 'focus_shield' });
    await setNativeState(page, appState({ mode: 'curious' }));
    await page.click('#plan-curious');
    assert.deepEqual(await waitForCalls(page, 1), [{ command: 'set_mode', args: { mode: 'curious' } }]);
    await waitForText(page, '#plan-curious .btn-select', '✓ ACTIVE');
    assert.equal(await text(page, '#status-pill .status-text'), 'ON');

    await page.click('#btn-view-all-plans');
    assert.equal(await hasClass(page, '#plans-modal', 'active'), true);
    assert.equal(await hasClass(page, '#modal-plan-curious', 'active'), true);
    await setNativeState(page, appState({ mode: 'one_reel' }));
    await page.click('#modal-plan-onereel');
    assert.deepEqual((await waitForCalls(page, 2))[1], { command: 'set_mode', args: { mode: 'one_reel' } });
    await waitForText(page, '#modal-plan-onereel .btn-select', '✓ ACTIVE');
    // A choice leaves the modal open.
    assert.equal(await hasClass(page, '#plans-modal', 'active'), true);
    await page.close();
  });

  test('plan cards send nothing while paused or before any state', async () => {
    const paused = await pageWith({ mode: 'pause', break_until: NOW + 60 });
    await paused.click('#plan-onereel');
    await assertNothingSent(paused);
    await paused.close();

    const stateless = await pageWith({}, { failures: { get_state: 'state lock failed' } });
    for (const selector of ['#plan-curious', '#btn-toggle-protection']) await stateless.click(selector);
    await showTab(stateless, 'plans');
    await stateless.click('#btn-start-break');
    await assertNothingSent(stateless);
    await stateless.close();
  });

  const heroCases = [
    { name: 'focus shield starts a break of the pause slider', fields: { mode: 'focus_shield' }, slider: 25,
      sent: { command: 'start_break', args: { minutes: 25 } } },
    { name: 'a pause ends', fields: { mode: 'pause', break_until: NOW + 60 },
      sent: { command: 'end_break', args: {} } },
    { name: 'one reel in a cooldown goes to focus shield', fields: { mode: 'one_reel', cooldown_until: NOW + 600 },
      sent: { command: 'set_mode', args: { mode: 'focus_shield' } } },
  ];
  for (const { name, fields, slider, sent } of heroCases) {
    test(`hero button: ${name}`, async () => {
      const page = await pageWith(fields);
      if (slider) {
        await setNativeState(page, appState({ ...fields, pause_duration_minutes: slider }));
        await showTab(page, 'plans');
        await slideTo(page, '#seek-break', slider);
        await clearCalls(page);
        await showTab(page, 'dashboard');
      }
      await setNativeState(page, appState({ mode: 'pause', break_until: NOW + 1500, pause_duration_minutes: 25 }));
      await page.click('#btn-toggle-protection');
      assert.deepEqual(await waitForCalls(page, 1), [sent]);
      await waitForText(page, '#hero-subtitle', 'Break ends in 25:00');
      await page.close();
    });
  }

  test('the two pause buttons start a break or end the pause', async () => {
    const page = await pageWith({ mode: 'curious' });
    await showTab(page, 'plans');
    await setNativeState(page, appState({ mode: 'pause', break_until: NOW + 600 }));
    await page.click('#btn-start-break');
    await waitForText(page, '#btn-start-break', 'RESUME PROTECTION');
    await page.click('#btn-start-break');
    await showTab(page, 'dashboard');
    await page.click('#btn-view-all-plans');
    await setNativeState(page, appState({ mode: 'curious' }));
    await page.click('#btn-modal-start-break');
    assert.deepEqual(await waitForCalls(page, 3), [
      { command: 'start_break', args: { minutes: 10 } },
      { command: 'end_break', args: {} },
      { command: 'end_break', args: {} },
    ]);
    await waitForText(page, '#btn-modal-start-break', 'PAUSE FOR 10 MINS');
    await page.close();
  });
});

describe('service switches', () => {
  const [youtube, youtubeMobile, reels, reel, facebook, facebookVideos, moj] = DEFAULT_PATTERNS;
  const toggles = (enabled, ...patterns) =>
    patterns.map((pattern) => ({ command: 'toggle_rule', args: { pattern, enabled } }));

  const cases = [
    { toggle: '#toggle-yt', sent: toggles(false, youtube, youtubeMobile), shows: ['#toggle-yt', '#manage-toggle-yt'] },
    { toggle: '#manage-toggle-ig', tab: 'blocked', sent: toggles(false, reels, reel), shows: ['#toggle-ig', '#manage-toggle-ig'] },
    { toggle: '#manage-toggle-fb', tab: 'blocked', sent: toggles(false, facebook, facebookVideos), shows: ['#manage-toggle-fb'] },
    { toggle: '#toggle-moj', sent: toggles(false, moj), shows: ['#toggle-moj', '#manage-toggle-moj'] },
  ];
  for (const { toggle, tab, sent, shows } of cases) {
    test(`${toggle} switches its service's rules off`, async () => {
      const page = await pageWith();
      if (tab) await showTab(page, tab);
      const off = new Set(sent.map(({ args }) => args.pattern));
      await setNativeState(page, appState({
        rules: DEFAULT_PATTERNS.map((pattern) => ({ pattern, enabled: !off.has(pattern) })),
      }));
      await page.click(`${toggle} + .slider`);
      assert.deepEqual(await waitForCalls(page, sent.length), sent);
      for (const selector of shows) assert.equal(await isChecked(page, selector), false, selector);
      await page.close();
    });
  }

  test('a pair stops when its first command fails', async () => {
    const page = await pageWith({}, { failures: { toggle_rule: 'state lock failed' } });
    await page.click('#toggle-yt + .slider');
    await waitForCalls(page, 1);
    await page.evaluate(() => Promise.resolve());
    assert.deepEqual(await calls(page), toggles(false, youtube));
    await page.close();
  });

  test('TikTok without a rule shows checked again', async () => {
    const page = await pageWith();
    await showTab(page, 'blocked');
    await page.click('#manage-toggle-tt + .slider');
    assert.deepEqual(await waitForCalls(page, 1), toggles(false, PATTERNS.tiktok));
    await page.waitForFunction(() => document.getElementById('manage-toggle-tt').checked);
    await page.close();
  });
});

describe('settings', () => {
  test('each slider and the startup switch send all three settings', async () => {
    const page = await pageWith({ cooldown_duration_minutes: 60, pause_duration_minutes: 10 });
    await showTab(page, 'plans');
    await setNativeState(page, appState({ cooldown_duration_minutes: 65, pause_duration_minutes: 10 }));
    await slideTo(page, '#seek-cooldown', 65);
    assert.deepEqual(await waitForCalls(page, 1), [
      { command: 'update_settings', args: { cooldownDurationMinutes: 65, pauseDurationMinutes: 10, autostartEnabled: true } },
    ]);
    await waitForText(page, '#val-cooldown', '65 mins');

    await showTab(page, 'settings');
    await setNativeState(page, appState({ cooldown_duration_minutes: 65, autostart_enabled: false }));
    await page.click('#toggle-startup + .slider');
    assert.deepEqual((await waitForCalls(page, 2))[1], {
      command: 'update_settings', args: { cooldownDurationMinutes: 65, pauseDurationMinutes: 10, autostartEnabled: false },
    });
    await page.close();
  });

  // Holds the mouse on the pause slider's thumb and drags it from 10 to 15, not releasing.
  async function dragPauseSlider(page) {
    const box = await page.locator('#seek-break').boundingBox();
    const at = (value) => box.x + 8 + ((box.width - 16) * (value - 5)) / 25;
    await page.mouse.move(at(10), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(at(15), box.y + box.height / 2, { steps: 5 });
  }

  test('dragging the pause slider moves its twin; labels of a pause stay', async () => {
    const page = await pageWith({ mode: 'focus_shield' });
    await showTab(page, 'plans');
    await dragPauseSlider(page);
    assert.equal(await page.inputValue('#seek-break'), '15');
    assert.equal(await page.inputValue('#modal-seek-break'), '15');
    assert.equal(await text(page, '#modal-val-break'), '15 mins');
    assert.equal(await text(page, '#btn-start-break'), 'PAUSE FOR 15 MINS');
    assert.equal(await text(page, '#btn-modal-start-break'), 'PAUSE FOR 15 MINS');
    assert.deepEqual(await calls(page), []);
    await page.mouse.up();
    assert.deepEqual(await waitForCalls(page, 1), [
      { command: 'update_settings', args: { cooldownDurationMinutes: 60, pauseDurationMinutes: 15, autostartEnabled: true } },
    ]);
    await page.close();

    const paused = await pageWith({ mode: 'pause', break_until: NOW + 60 });
    await showTab(paused, 'plans');
    await dragPauseSlider(paused);
    assert.equal(await text(paused, '#val-break'), '15 mins');
    assert.equal(await text(paused, '#btn-start-break'), 'RESUME PROTECTION');
    assert.equal(await text(paused, '#btn-modal-start-break'), 'RESUME PROTECTION');
    await paused.close();
  });

  test('a failed settings change is reported on the console', async () => {
    const page = await pageWith({}, { failures: { update_settings: 'state lock failed' } });
    await showTab(page, 'plans');
    await slideTo(page, '#seek-cooldown', 55);
    await waitForConsole(page, (line) => line.type === 'error' && line.text.startsWith('Failed to update settings:'));
    await page.close();
  });
});

describe('rules', () => {
  test('Add sends the trimmed text as typed, then empties the input', async () => {
    const page = await pageWith();
    await showTab(page, 'blocked');
    await page.fill('#input-website', '   ');
    await page.click('#btn-add-rule');
    await assertNothingSent(page);
    assert.equal(await page.inputValue('#input-website'), '   ');

    await setNativeState(page, appState({ rules: [{ pattern: 'example.com/path', enabled: true }] }));
    await page.fill('#input-website', '  Example.COM/Path/ ');
    await page.press('#input-website', 'Enter');
    await assertNothingSent(page);
    await page.click('#btn-add-rule');
    assert.deepEqual(await waitForCalls(page, 1), [{ command: 'add_rule', args: { pattern: 'Example.COM/Path/' } }]);
    await waitForText(page, '#rules-container .rule-row h6', 'example.com/path');
    assert.equal(await page.inputValue('#input-website'), '');

    await page.fill('#input-website', 'kept');
    await page.click(`.chip[data-pattern="${PATTERNS.tiktok}"]`);
    assert.deepEqual((await waitForCalls(page, 2))[1], { command: 'add_rule', args: { pattern: PATTERNS.tiktok } });
    assert.equal(await page.inputValue('#input-website'), 'kept');
    await page.close();
  });

  test('a rule row switches and deletes its own rule', async () => {
    const rules = [{ pattern: 'a.example', enabled: true }, { pattern: 'b.example', enabled: true }];
    const page = await pageWith({ rules });
    await showTab(page, 'blocked');
    await setNativeState(page, appState({ rules: [rules[0], { pattern: 'b.example', enabled: false }] }));
    await page.click('.rule-row:nth-child(2) .switch .slider');
    assert.deepEqual(await waitForCalls(page, 1), [{ command: 'toggle_rule', args: { pattern: 'b.example', enabled: false } }]);
    await waitForText(page, '.rule-row:nth-child(2) .rule-meta span', 'Disabled');

    await setNativeState(page, appState({ rules: [{ pattern: 'b.example', enabled: false }] }));
    await page.click('.rule-row:nth-child(1) .btn-delete');
    assert.deepEqual((await waitForCalls(page, 2))[1], { command: 'delete_rule', args: { pattern: 'a.example' } });
    await page.waitForFunction(() => document.querySelectorAll('.rule-row').length === 1);
    await page.close();
  });

  test('a double click on "Del" deletes one rule; a later click deletes the next', async () => {
    const rules = ['a.example', 'b.example', 'c.example'].map((pattern) => ({ pattern, enabled: true }));
    const page = await pageWith({ rules });
    await showTab(page, 'blocked');
    await setNativeState(page, appState({ rules: rules.slice(1) }));
    // The reply re-renders the list between the two clicks, so the second lands on b.example.
    const clickDel = (detail) =>
      page.evaluate((n) => {
        const del = document.querySelector('.rule-row:nth-child(1) .btn-delete');
        del.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: n }));
      }, detail);
    await clickDel(1);
    await page.waitForFunction(() => document.querySelectorAll('.rule-row').length === 2);
    await clickDel(2);
    await page.evaluate(() => Promise.resolve());
    assert.deepEqual(await calls(page), [{ command: 'delete_rule', args: { pattern: 'a.example' } }]);

    await page.click('.rule-row:nth-child(1) .btn-delete');
    assert.deepEqual((await waitForCalls(page, 2))[1], { command: 'delete_rule', args: { pattern: 'b.example' } });
    await page.close();
  });
});

describe('tabs, guide, modals and overlay', () => {
  let page;
  beforeEach(async () => {
    page = await pageWith({ extension_active: false });
  });

  const activeTab = () =>
    page.evaluate(() => ({
      buttons: [...document.querySelectorAll('.nav-item.active')].map((b) => b.dataset.tab),
      sections: [...document.querySelectorAll('.tab-content.active')].map((s) => s.id),
    }));

  test('tabs and their shortcuts show one section at a time', async () => {
    await showTab(page, 'settings');
    assert.deepEqual(await activeTab(), { buttons: ['settings'], sections: ['tab-settings'] });
    await showTab(page, 'dashboard');
    await page.click('#btn-manage-apps');
    assert.deepEqual(await activeTab(), { buttons: ['blocked'], sections: ['tab-blocked'] });
    await showTab(page, 'dashboard');
    await page.click('#btn-view-analytics');
    assert.deepEqual(await activeTab(), { buttons: ['analytics'], sections: ['tab-analytics'] });
    await page.close();
  });

  // A canvas that was out of the layout may come back blank in a web view that composites
  // (WebKitGTK), so the charts of a tab are painted whenever it is shown, the state unchanged.
  test('each tab switch repaints the charts of the tab shown', async () => {
    await page.evaluate(() => {
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        window.__repaints.push(this.canvas.id);
        return clear.apply(this, args);
      };
    });
    const repaintsOn = async (tab) => {
      await page.evaluate(() => (window.__repaints = []));
      await showTab(page, tab);
      return page.evaluate(() => window.__repaints.sort());
    };
    const home = ['focus-trend-canvas', 'mini-focus-line-canvas'];
    for (const [tab, canvases] of [['analytics', ['analytics-bar-chart']], ['dashboard', home],
      ['plans', []], ['analytics', ['analytics-bar-chart']], ['dashboard', home]]) {
      assert.deepEqual(await repaintsOn(tab), canvases, tab);
    }
    await page.close();
  });

  test('the setup guide walks its slides and closes on its backdrop only', async () => {
    const slide = () =>
      page.evaluate(() => ({
        // The strip sits one carousel width further left per slide.
        margin: document.getElementById('carousel-slides').style.marginLeft,
        back: document.getElementById('btn-carousel-prev').disabled,
        next: document.getElementById('btn-carousel-next').textContent,
        dot: [...document.querySelectorAll('#carousel-dots .carousel-dot')].findIndex((d) => d.classList.contains('active')),
      }));
    await page.click('#btn-banner-guide');
    assert.equal(await hasClass(page, '#setup-modal', 'active'), true);
    assert.deepEqual(await slide(), { margin: '0%', back: true, next: 'Next', dot: 0 });
    for (let i = 0; i < 3; i += 1) await page.click('#btn-carousel-next');
    assert.deepEqual(await slide(), { margin: '-300%', back: false, next: 'Got It', dot: 3 });
    await page.click('#btn-carousel-next');
    assert.equal(await hasClass(page, '#setup-modal', 'active'), false);

    await page.click('#btn-banner-guide');
    assert.deepEqual(await slide(), { margin: '0%', back: true, next: 'Next', dot: 0 });
    await page.click('#carousel-dots .carousel-dot[data-index="2"]');
    assert.deepEqual(await slide(), { margin: '-200%', back: false, next: 'Next', dot: 2 });
    await page.click('#btn-carousel-prev');
    assert.equal((await slide()).dot, 1);

    await page.click('#setup-modal .modal-card', { position: { x: 20, y: 20 } });
    assert.equal(await hasClass(page, '#setup-modal', 'active'), true);
    await page.click('#setup-modal', { position: { x: 5, y: 5 } });
    assert.equal(await hasClass(page, '#setup-modal', 'active'), false);
    await page.close();
  });

  test('Copy Path copies the folder and shows Copied! for a moment', async () => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#btn-banner-guide');
    await page.click('#carousel-dots .carousel-dot[data-index="3"]');
    await page.click('#btn-copy-path');
    await waitForText(page, '#btn-copy-path', 'Copied!');
    await page.click('#btn-copy-path');
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      await text(page, '#extension-path'),
    );
    await page.clock.runFor(1500);
    await waitForText(page, '#btn-copy-path', 'Copy Path');
    await page.close();
  });

  test('the plans modal closes by its button or its backdrop', async () => {
    await page.click('#btn-view-all-plans');
    await page.click('#plans-modal .modal-card .desc');
    assert.equal(await hasClass(page, '#plans-modal', 'active'), true);
    await page.click('#btn-close-plans-modal');
    assert.equal(await hasClass(page, '#plans-modal', 'active'), false);
    await page.click('#btn-view-all-plans');
    await page.click('#plans-modal', { position: { x: 5, y: 5 } });
    assert.equal(await hasClass(page, '#plans-modal', 'active'), false);
    await page.close();
  });

  test('the trend range pill cycles 7, 30 and 365 days', async () => {
    const seen = [];
    for (let i = 0; i < 3; i += 1) {
      await page.click('.dropdown-pill');
      seen.push([await text(page, '.dropdown-pill'), await text(page, '.trend-badge')]);
    }
    assert.deepEqual(seen.slice(0, 2), [['30 Days ▾', '92%'], ['12 Months ▾', '79%']]);
    // Back to the week: an empty week scores 100 every day.
    assert.deepEqual(seen[2], ['7 Days ▾', '100%']);
    await page.close();
  });

  test('Resume Work hides the blocking overlay and sends nothing', async () => {
    await emit(page, 'block-triggered', null);
    assert.equal(await hasClass(page, '#blocking-overlay', 'active'), true);
    await page.click('#btn-overlay-close');
    assert.equal(await hasClass(page, '#blocking-overlay', 'active'), false);
    await assertNothingSent(page);
    await page.close();
  });
});
