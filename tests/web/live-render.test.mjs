// The page shows each arriving state: hero rows and countdowns, status pill, plan cards,
// switches, sliders, statistics and the custom rule list.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  DEFAULT_PATTERNS,
  NOW,
  PATTERNS,
  appState,
  builtPage,
  emit,
  hasClass,
  isChecked,
  text,
  waitForText,
} from './lib/live-page.mjs';

const site = builtPage();
let page;

before(async () => {
  page = await site.open();
});

// Shows a state as the engine's tick would and waits until it is rendered.
async function show(fields) {
  await page.evaluate(() => (document.querySelector('#hero-badge').textContent = ''));
  await emit(page, 'state-updated', appState(fields));
  await page.waitForFunction(() => document.querySelector('#hero-badge').textContent !== '');
}

const ringOffset = () => page.evaluate(() => parseFloat(document.getElementById('ring-progress').style.strokeDashoffset));

const heroTexts = () =>
  page.evaluate(() =>
    ['hero-badge', 'hero-title', 'hero-subtitle', 'btn-toggle-protection', 'toggle-subtext'].map(
      (id) => document.getElementById(id).textContent,
    ),
  );

describe('hero rows', () => {
  const rows = [
    {
      name: 'pause with time left',
      fields: { mode: 'pause', break_until: NOW + 299, pause_duration_minutes: 10 },
      hero: ['PAUSED', 'PAUSED', 'Break ends in 4:59', 'RESUME PROTECTION', 'End pause and lock distractions'],
      ring: 283 - (283 * 299) / 600,
      pill: 'OFF',
    },
    {
      name: 'pause already past',
      fields: { mode: 'pause', break_until: NOW - 3 },
      hero: ['PAUSED', 'PAUSED', 'Break ends in 0:00', 'RESUME PROTECTION', 'End pause and lock distractions'],
      ring: 283,
      pill: 'OFF',
    },
    {
      name: 'cooldown of an hour',
      fields: { mode: 'curious', cooldown_until: NOW + 3600, cooldown_duration_minutes: 60 },
      hero: ['COOLDOWN', 'LOCKOUT', 'Scrolling restricted: 60:00 left', 'PAUSE PROTECTION', 'Take a short break'],
      ring: 0,
      pill: 'OFF',
    },
    {
      name: 'cooldown minutes without upper limit',
      fields: { mode: 'one_reel', cooldown_until: NOW + 14400, cooldown_duration_minutes: 240 },
      hero: ['COOLDOWN', 'LOCKOUT', 'Scrolling restricted: 240:00 left', 'PAUSE PROTECTION', 'Take a short break'],
      ring: 0,
      pill: 'OFF',
    },
    {
      name: 'allowance used up',
      fields: { mode: 'curious', session_started_at: NOW - 400 },
      hero: ['ALLOWANCE', 'SCROLL ACTIVE', 'Remaining window: 0:00', 'LOCK NOW', 'Force shield mode'],
      ring: 283,
      pill: 'ON',
    },
    {
      name: 'one reel allowance running',
      fields: { mode: 'one_reel', session_started_at: NOW - 55 },
      hero: ['ALLOWANCE', 'SCROLL ACTIVE', 'Remaining window: 0:05', 'LOCK NOW', 'Force shield mode'],
      ring: 283 - (283 * 5) / 60,
      pill: 'ON',
    },
    {
      name: 'focus shield',
      fields: { mode: 'focus_shield', cooldown_until: NOW - 10 },
      hero: ['FOCUS MODE', 'ACTIVE', 'All shorts are currently blocked', 'FOCUS ACTIVE', 'Tap to pause'],
      ring: 0,
      pill: 'ON',
    },
    {
      name: 'smart mode idle',
      fields: { mode: 'curious' },
      hero: ['FOCUS MODE', 'ACTIVE', 'Smart Mode waiting for first scroll', 'FOCUS ACTIVE', 'Tap to pause'],
      ring: 283,
      pill: 'ON',
    },
    {
      name: 'unknown mode',
      fields: { mode: 'turbo' },
      hero: ['FOCUS MODE', 'ACTIVE', 'One Reel waiting for first scroll', 'FOCUS ACTIVE', 'Tap to pause'],
      ring: 283,
      pill: 'OFF',
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      await show(row.fields);
      assert.deepEqual(await heroTexts(), row.hero);
      assert.ok(Math.abs((await ringOffset()) - row.ring) < 0.01, `ring offset ${await ringOffset()}`);
      assert.equal(await text(page, '#status-pill .status-text'), row.pill);
      const protecting = row.pill === 'ON';
      assert.equal(await hasClass(page, '#status-pill', 'active'), protecting);
      assert.equal(await hasClass(page, '#focus-ring', 'active'), protecting);
      assert.equal(await hasClass(page, '.app-root', 'focus-active'), protecting);
    });
  }

  test('hero frame and plan cards follow mode and cooldown', async () => {
    await show({ mode: 'curious', cooldown_until: NOW + 60 });
    assert.equal(await hasClass(page, '.hero-card', 'cooldown'), true);
    assert.equal(await hasClass(page, '.hero-card', 'active'), false);
    const cards = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.plan-card, .modal-plan-item')].map(
          (card) => `${card.id}:${card.classList.contains('active')}:${card.querySelector('.btn-select').textContent}`,
        ),
      );
    assert.deepEqual(await cards(), [
      'plan-shield:false:SELECT',
      'plan-curious:true:✓ ACTIVE',
      'plan-onereel:false:SELECT',
      'modal-plan-shield:false:SELECT',
      'modal-plan-curious:true:✓ ACTIVE',
      'modal-plan-onereel:false:SELECT',
    ]);

    await show({ mode: 'one_reel' });
    assert.equal(await hasClass(page, '.hero-card', 'active'), true);
    assert.equal(await hasClass(page, '.hero-card', 'cooldown'), false);

    await show({ mode: 'pause', break_until: NOW + 60 });
    assert.equal(await hasClass(page, '.hero-card', 'active'), false);
    assert.ok((await cards()).every((card) => card.endsWith(':false:SELECT')));
  });
});

test('countdowns move only when a new state arrives', async () => {
  await show({ mode: 'pause', break_until: NOW + 300 });
  await waitForText(page, '#hero-subtitle', 'Break ends in 5:00');
  await page.clock.runFor(5000);
  assert.equal(await text(page, '#hero-subtitle'), 'Break ends in 5:00');
  await show({ mode: 'pause', break_until: NOW + 300 });
  assert.equal(await text(page, '#hero-subtitle'), 'Break ends in 4:55');
});

describe('statistics', () => {
  let today;
  before(async () => {
    today = await page.evaluate(() => (new Date().getDay() + 6) % 7);
  });
  const week = (todayBlocks, yesterdayBlocks, others = 0) =>
    Array.from({ length: 7 }, (_, day) => {
      if (day === today) return todayBlocks;
      if (day === (today + 6) % 7) return yesterdayBlocks;
      return others;
    });
  const statistics = () =>
    page.evaluate(() => ({
      hero: document.getElementById('hero-stat-blocked').textContent,
      today: document.getElementById('stat-blocks-today').textContent,
      saved: document.getElementById('stat-time-saved').textContent,
      sessions: document.getElementById('stat-sessions').textContent,
      weekBlocks: document.getElementById('large-stat-blocks').textContent,
      weekSaved: document.getElementById('large-stat-time').textContent,
      focus: document.querySelector('.focus-percent').textContent,
    }));

  const cases = [
    {
      name: 'an empty week',
      history: () => week(0, 0),
      expected: {
        hero: '0', today: '0', saved: '0m', sessions: '1', weekBlocks: '0', weekSaved: '0h 0m',
        focus: "You're maintaining your focus levels from yesterday",
      },
    },
    {
      name: 'three blocks today, none yesterday',
      history: () => week(3, 0),
      expected: {
        hero: '3', today: '3', saved: '15m', sessions: '1', weekBlocks: '3', weekSaved: '0h 15m',
        focus: "You're 10% less focused than yesterday",
      },
    },
    {
      name: 'a calmer day than yesterday',
      history: () => week(12, 13, 1),
      expected: {
        hero: '12', today: '12', saved: '1h', sessions: '10', weekBlocks: '30', weekSaved: '2h 30m',
        focus: "You're 3% more focused than yesterday",
      },
    },
    {
      name: 'hours and minutes saved',
      history: () => week(13, 0, 0),
      expected: {
        hero: '13', today: '13', saved: '1h 5m', sessions: '5', weekBlocks: '13', weekSaved: '1h 5m',
        focus: "You're 45% less focused than yesterday",
      },
    },
  ];
  for (const { name, history, expected } of cases) {
    test(name, async () => {
      await show({ weekly_history: history() });
      assert.deepEqual(await statistics(), expected);
    });
  }

  test('a history of six or eight days shows the placeholder week', async () => {
    for (const weekly_history of [[1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1, 1, 1]]) {
      await show({ weekly_history });
      const shown = await statistics();
      assert.equal(shown.weekBlocks, '99');
      assert.equal(shown.sessions, '33');
      assert.equal(shown.weekSaved, '8h 15m');
    }
  });
});

describe('switches, sliders and banner', () => {
  const [youtube, youtubeMobile, , , facebook, , moj] = DEFAULT_PATTERNS;
  const rulesWith = (changes) =>
    DEFAULT_PATTERNS.map((pattern) => ({ pattern, enabled: changes[pattern] ?? true }));

  test('service switches show the first pattern of their service', async () => {
    await show({ rules: rulesWith({ [youtube]: false, [moj]: false, [facebook]: false }) });
    const states = await page.evaluate(() =>
      ['toggle-yt', 'manage-toggle-yt', 'toggle-ig', 'manage-toggle-ig', 'toggle-moj', 'manage-toggle-moj',
        'manage-toggle-fb', 'manage-toggle-tt'].map((id) => document.getElementById(id).checked),
    );
    assert.deepEqual(states, [false, false, true, true, false, false, false, true]);

    // The mobile rule alone never shows.
    await show({ rules: rulesWith({ [youtubeMobile]: false }) });
    assert.equal(await isChecked(page, '#toggle-yt'), true);
  });

  test('sliders show the nearest allowed value, labels the stored number', async () => {
    await show({ cooldown_duration_minutes: 1, pause_duration_minutes: 25, mode: 'curious' });
    const sliders = await page.evaluate(() =>
      ['seek-cooldown', 'val-cooldown', 'seek-break', 'val-break', 'btn-start-break', 'modal-seek-break',
        'modal-val-break', 'btn-modal-start-break'].map((id) => {
        const element = document.getElementById(id);
        return element.tagName === 'INPUT' ? element.value : element.textContent;
      }),
    );
    assert.deepEqual(sliders, ['5', '1 mins', '25', '25 mins', 'PAUSE FOR 25 MINS', '25', '25 mins', 'PAUSE FOR 25 MINS']);

    await show({ mode: 'pause', break_until: NOW + 60, pause_duration_minutes: 25 });
    assert.equal(await text(page, '#btn-start-break'), 'RESUME PROTECTION');
    assert.equal(await text(page, '#btn-modal-start-break'), 'RESUME PROTECTION');
  });

  test('a focused slider is left alone while states arrive', async () => {
    await page.click('.nav-item[data-tab="plans"]');
    await show({ pause_duration_minutes: 10 });
    await page.focus('#seek-break');
    await show({ pause_duration_minutes: 30, autostart_enabled: false });
    assert.equal(await page.inputValue('#seek-break'), '10');
    assert.equal(await text(page, '#val-break'), '10 mins');
    assert.equal(await text(page, '#btn-start-break'), 'PAUSE FOR 10 MINS');
    // The two pause sliders move together: the one not held is left alone too, either way round.
    assert.equal(await page.inputValue('#modal-seek-break'), '10');
    await page.focus('#modal-seek-break');
    await show({ pause_duration_minutes: 20 });
    assert.deepEqual(
      [await page.inputValue('#seek-break'), await text(page, '#val-break'), await page.inputValue('#modal-seek-break')],
      ['10', '10 mins', '10'],
    );
    // A break that starts or ends while a slider is held: each button still names what a press
    // does, with its own slider's number.
    await show({ mode: 'pause', break_until: NOW + 60, pause_duration_minutes: 20 });
    assert.deepEqual(
      [await text(page, '#btn-start-break'), await text(page, '#btn-modal-start-break')],
      ['RESUME PROTECTION', 'RESUME PROTECTION'],
    );
    await page.evaluate(() => (document.getElementById('seek-break').value = '25'));
    await show({ mode: 'focus_shield', pause_duration_minutes: 20 });
    assert.deepEqual(
      [await text(page, '#btn-start-break'), await text(page, '#btn-modal-start-break'), await text(page, '#val-break')],
      ['PAUSE FOR 25 MINS', 'PAUSE FOR 10 MINS', '10 mins'],
    );
    await page.focus('#seek-cooldown');
    await show({ pause_duration_minutes: 30 });
    assert.equal(await page.inputValue('#modal-seek-break'), '30');
    // The startup switch follows the state even when focused.
    await page.focus('#toggle-startup');
    await show({ autostart_enabled: false });
    assert.equal(await isChecked(page, '#toggle-startup'), false);
    await page.click('.nav-item[data-tab="dashboard"]');
  });

  test('the extension banner shows unless the extension is active', async () => {
    for (const [extension_active, shown] of [[true, false], [false, true], [undefined, true]]) {
      await show({ extension_active });
      assert.equal(await hasClass(page, '#extension-banner', 'active'), shown, `extension_active ${extension_active}`);
    }
  });
});

describe('custom rule list', () => {
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#rules-container .rule-row')].map((row) => ({
        pattern: row.querySelector('h6').textContent,
        status: row.querySelector('.rule-meta span').textContent,
        checked: row.querySelector('input.rule-toggle').checked,
        data: [row.querySelector('input').dataset.pattern, row.querySelector('button.btn-delete').dataset.pattern],
      })),
    );

  test('built-in rules are hidden; Moj and added hosts are listed', async () => {
    const rules = [
      ...DEFAULT_PATTERNS.map((pattern) => ({ pattern, enabled: pattern !== DEFAULT_PATTERNS[6] })),
      { pattern: PATTERNS.tiktok, enabled: true },
    ];
    await show({ rules });
    assert.deepEqual(await rows(), [
      { pattern: DEFAULT_PATTERNS[6], status: 'Disabled', checked: false, data: [DEFAULT_PATTERNS[6], DEFAULT_PATTERNS[6]] },
      { pattern: PATTERNS.tiktok, status: 'Enforced', checked: true, data: [PATTERNS.tiktok, PATTERNS.tiktok] },
    ]);
    assert.equal(await page.getAttribute('#rules-container .rule-row .text-muted', 'class'), 'text-muted');
  });

  test('with only built-in rules the list says so', async () => {
    await show({ rules: DEFAULT_PATTERNS.slice(0, 6).map((pattern) => ({ pattern, enabled: true })) });
    assert.equal(await text(page, '#rules-container'), 'No custom website rules added.');
    assert.equal(await page.getAttribute('#rules-container > div', 'class'), 'desc text-muted');
  });

  test('a pattern holding markup shows as text', async () => {
    const pattern = '<img src=x onerror="window.__ruleScript=1"><b>bold</b>&amp;';
    await show({ rules: [{ pattern, enabled: true }] });
    const [row] = await rows();
    assert.equal(row.pattern, pattern);
    assert.deepEqual(row.data, [pattern, pattern]);
    assert.equal(await page.locator('#rules-container img, #rules-container b').count(), 0);
    assert.equal(await page.evaluate(() => window.__ruleScript), undefined);
  });
});

describe('the extension banner coming and going above the scrolled rule list', () => {
  const rules = [
    ...DEFAULT_PATTERNS.map((pattern) => ({ pattern, enabled: true })),
    ...Array.from({ length: 12 }, (_, i) => ({ pattern: `rule${i + 1}.example`, enabled: true })),
  ];
  const body = '#tab-blocked .scroll-container';
  // Screen tops of the rule rows in view, by pattern, once a frame has been drawn.
  const rowsInView = async (own) => {
    await own.screenshot();
    return own.evaluate((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return Object.fromEntries([...document.querySelectorAll('#rules-container .rule-row')]
        .map((row) => [row.querySelector('h6').textContent, row.getBoundingClientRect()])
        .filter(([, rect]) => rect.bottom > box.top && rect.top < box.bottom)
        .map(([pattern, rect]) => [pattern, rect.top]));
    }, body);
  };
  const pageScroll = (own) =>
    own.evaluate(() => [document.scrollingElement.scrollTop, document.querySelector('.content-panel').scrollTop]);

  // The list scrolled by the wheel, as a user leaves it: to its end, or 700 px down.
  const cases = [
    { where: 'at its end', wheel: 20_000, comes: true },
    { where: 'at its end', wheel: 20_000, comes: false },
    { where: 'in the middle', wheel: 700, comes: true },
    { where: 'in the middle', wheel: 700, comes: false },
  ];
  for (const { where, wheel, comes } of cases) {
    test(`rows in view keep their place when the banner ${comes ? 'comes' : 'goes'}, the list ${where}`, async () => {
      const own = await site.open({ state: appState({ rules, extension_active: comes }) });
      await own.click('.nav-item[data-tab="blocked"]');
      await own.clock.runFor(30);
      await own.mouse.move(600, 450);
      await own.mouse.wheel(0, wheel);
      await own.waitForFunction(
        ([selector, target]) => {
          const list = document.querySelector(selector);
          return Math.abs(list.scrollTop - Math.min(target, list.scrollHeight - list.clientHeight)) < 1;
        },
        [body, wheel],
      );
      const before = await rowsInView(own);
      assert.ok(Object.keys(before).length >= 3, JSON.stringify(before));

      await emit(own, 'state-updated', appState({ rules, extension_active: !comes }));
      assert.equal(await hasClass(own, '#extension-banner', 'active'), comes);
      // A row cut by the top of the list's box as the box moves down is out of view.
      const after = await rowsInView(own);
      const kept = Object.entries(before).filter(([pattern]) => pattern in after);
      assert.ok(kept.length >= 3, `${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
      const moved = kept.filter(([pattern, top]) => Math.abs(after[pattern] - top) > 2);
      assert.deepEqual(moved.map(([pattern, top]) => `${pattern}: ${top} -> ${after[pattern]}`), []);
      assert.deepEqual(await pageScroll(own), [0, 0]);
      await own.close();
    });
  }
});

describe('plan buttons under the pointer', () => {
  // The colours where the button's transitions come to rest.
  const looks = (selector) =>
    page.evaluate((sel) => {
      for (const animation of document.getAnimations()) if (animation instanceof CSSTransition) animation.finish();
      const style = getComputedStyle(document.querySelector(sel));
      return [style.backgroundColor, style.color];
    }, selector);
  const mint = 'rgb(31, 244, 218)';
  const deep = 'rgb(0, 1, 6)';

  test("the chosen plan keeps its colours while hovered; the others lighten", async () => {
    await show({ mode: 'curious' });
    await page.hover('#plan-curious');
    assert.deepEqual(await looks('#plan-curious .btn-select'), [mint, deep]);
    await page.hover('#plan-onereel');
    assert.deepEqual(await looks('#plan-onereel .btn-select'), ['rgba(255, 255, 255, 0.1)', 'rgb(255, 255, 255)']);

    await page.evaluate(() => document.getElementById('plans-modal').classList.add('active'));
    await page.hover('#modal-plan-curious');
    assert.deepEqual(await looks('#modal-plan-curious .btn-select'), ['rgb(155, 70, 255)', 'rgb(255, 255, 255)']);
    await page.evaluate(() => document.getElementById('plans-modal').classList.remove('active'));
    await page.mouse.move(0, 0);
  });
});

describe('pop-ups where no backdrop blur is painted', () => {
  // The backdrop's and the card's opacity (alpha of their background colours).
  const alphas = () =>
    page.evaluate(() => {
      const alpha = (selector) => {
        const colour = getComputedStyle(document.querySelector(selector)).backgroundColor;
        const parts = colour.match(/[\d.]+/g).map(Number);
        return parts.length === 4 ? parts[3] : 1;
      };
      return [alpha('#plans-modal'), alpha('#plans-modal .modal-card'), alpha('#blocking-overlay'), alpha('.overlay-card')];
    });

  test('are darker only while the shell says the blur is not painted', async () => {
    const blurred = await alphas();
    await page.evaluate(() => window.__fake.setBackdropBlur(true));
    assert.deepEqual(await alphas(), blurred);
    await page.evaluate(() => window.__fake.setBackdropBlur(false));
    const sharp = await alphas();
    assert.ok(sharp.every((a, i) => a >= 0.9 && a > blurred[i]), `${blurred} -> ${sharp}`);
    await page.evaluate(() => window.__fake.setBackdropBlur(true));
    assert.deepEqual(await alphas(), blurred);
  });
});
