// The page while states keep arriving (every 400 ms from the engine) and while nobody looks:
// every press on a control is taken, an unchanged state changes nothing in the document, and
// the endless decorations run only while the window has the focus.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { appState, builtPage, calls, clearCalls, emit } from './lib/live-page.mjs';

const site = builtPage();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function showTab(page, tab) {
  await page.click(`.nav-item[data-tab="${tab}"]`);
  await page.clock.runFor(30);
}

// A state that differs from the last in what the page shows (the week's figures), while its
// rules stay the same: render has work on every tick.
const tickState = (n, fields) => appState({ weekly_history: [n % 5, 1, 2, 3, 4, 5, 6], ...fields });

// Sends a state every 400 ms until stopped, as the engine does.
function keepTicking(page, fields) {
  let n = 0;
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      await emit(page, 'state-updated', tickState(n++, fields));
      await sleep(400);
    }
  })();
  return async () => {
    stopped = true;
    await done;
    return n;
  };
}

// A real press: the pointer goes down on the element's centre, stays ~100 ms, comes up.
async function press(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await sleep(100);
  await page.mouse.up();
}

describe('every press is taken while states arrive', () => {
  const rules = [
    { pattern: 'a.example', enabled: true },
    { pattern: 'b.example', enabled: false },
  ];
  const cases = [
    { name: "a rule's switch", tab: 'blocked', selector: '.rule-row:nth-child(2) .switch .slider', command: 'toggle_rule', presses: 20 },
    { name: 'a rule\'s "Del"', tab: 'blocked', selector: '.rule-row:nth-child(1) .btn-delete', command: 'delete_rule', presses: 10 },
    { name: 'the hero button', tab: 'dashboard', selector: '#btn-toggle-protection', command: 'start_break', presses: 8 },
    { name: 'a plan\'s "SELECT"', tab: 'dashboard', selector: '#plan-onereel .btn-select', command: 'set_mode', presses: 10 },
  ];
  for (const { name, tab, selector, command, presses } of cases) {
    test(`${name}: ${presses} of ${presses}`, async () => {
      const page = await site.open({ state: tickState(0, { rules }) });
      await showTab(page, tab);
      await page.locator(selector).scrollIntoViewIfNeeded();
      await clearCalls(page);
      const stop = keepTicking(page, { rules });
      for (let i = 0; i < presses; i += 1) {
        await press(page, selector);
        await sleep(150 + (i % 4) * 60);  // presses fall anywhere between two states
      }
      const ticks = await stop();
      const sent = (await calls(page)).filter((call) => call.command === command);
      assert.equal(sent.length, presses, `${sent.length} of ${presses} presses taken over ${ticks} states`);
      assert.ok(ticks >= presses / 2, `only ${ticks} states arrived`);
      await page.close();
    });
  }
});

describe('an unchanged state', () => {
  // Records every change of the document: nodes, attributes (classes, inline styles), texts.
  const watchDocument = (page) =>
    page.evaluate(() => {
      window.__changes = [];
      new MutationObserver((records) => {
        for (const r of records) window.__changes.push(`${r.type} ${r.target.id || r.target.className || r.target.nodeName}`);
      }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      window.__repaints = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        window.__repaints += 1;
        return clear.apply(this, args);
      };
    });
  const changes = (page) => page.evaluate(() => Promise.resolve().then(() => [window.__changes, window.__repaints]));

  const states = [
    { name: 'protecting, with custom rules', fields: { rules: [{ pattern: 'a.example', enabled: true }, { pattern: 'b.example', enabled: false }] } },
    { name: 'no custom rule', fields: {} },
    { name: 'in a cooldown, extension offline', fields: { mode: 'curious', cooldown_until: 1_900_000_000 + 600, extension_active: false } },
    { name: 'paused', fields: { mode: 'pause', break_until: 1_900_000_000 + 300 } },
  ];
  for (const tab of ['dashboard', 'analytics', 'blocked']) {
    for (const { name, fields } of states) {
      test(`changes nothing on the ${tab} tab: ${name}`, async () => {
        const page = await site.open({ state: appState(fields) });
        await showTab(page, tab);
        await emit(page, 'state-updated', appState(fields));
        await watchDocument(page);
        await emit(page, 'state-updated', appState({ ...fields, active_window_title: 'another window' }));
        await emit(page, 'state-updated', appState(fields));
        assert.deepEqual(await changes(page), [[], 0]);
        await page.close();
      });
    }
  }

  test('a changed state writes only what changed; rule rows stay the same nodes', async () => {
    const rules = [{ pattern: 'a.example', enabled: true }, { pattern: 'b.example', enabled: true }];
    const page = await site.open({ state: appState({ rules }) });
    await showTab(page, 'blocked');
    const rows = () => page.evaluate(() => (window.__rows = [...document.querySelectorAll('.rule-row')]).length);
    assert.equal(await rows(), 2);
    await watchDocument(page);
    await emit(page, 'state-updated', appState({ rules: [rules[0], { pattern: 'b.example', enabled: false }] }));
    const [changed] = await changes(page);
    assert.ok(changed.length > 0 && changed.every((c) => /text-|SPAN|#text|^characterData|^childList/.test(c)), changed.join(', '));
    assert.equal(
      await page.evaluate(() => document.querySelectorAll('.rule-row')[1] === window.__rows[1]
        && document.querySelectorAll('.rule-row')[1].querySelector('.rule-meta span').textContent),
      'Disabled',
    );
    // A new rule adds a row; a removed one removes its row; the others stay the nodes they were.
    await emit(page, 'state-updated', appState({ rules: [{ pattern: 'b.example', enabled: false }, { pattern: 'c.example', enabled: true }] }));
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.rule-row')].map((row) => [row.querySelector('h6').textContent, window.__rows.includes(row)])),
      [['b.example', true], ['c.example', false]],
    );
    await page.close();
  });
});

describe('decorations run only while the window has the focus', () => {
  // The play state of every endless animation on the page.
  const playStates = (page) =>
    page.evaluate(() => [...new Set(document.getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => a.playState))]);

  test('the shell says the window lost the focus, then got it back', async () => {
    const page = await site.open();
    await page.evaluate(() => window.__fake.setWindowFocused(true));
    assert.deepEqual(await playStates(page), ['running']);
    // The pill's pulse and the ring's glow are among them.
    assert.equal(await page.evaluate(() => document.getAnimations().map((a) => a.animationName).filter((n) => n === 'pill-pulse' || n === 'neon-pulse').length), 2);
    await page.evaluate(() => window.__fake.setWindowFocused(false));
    assert.deepEqual(await playStates(page), ['paused']);
    await page.evaluate(() => window.__fake.setWindowFocused(true));
    assert.deepEqual(await playStates(page), ['running']);
    await page.close();
  });

  test("the shell's word wins over the page's own focus events", async () => {
    const page = await site.open();
    await page.evaluate(() => window.__fake.setWindowFocused(false));
    // As Edge WebView2 does on a click inside the window: blur, then focus.
    await page.evaluate(() => { dispatchEvent(new Event('blur')); dispatchEvent(new Event('focus')); });
    assert.deepEqual(await playStates(page), ['paused']);
    await page.close();
  });

  test('a hidden page holds them, even with the focus', async () => {
    const page = await site.open();
    await page.evaluate(() => window.__fake.setWindowFocused(true));
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual(await playStates(page), ['paused']);
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual(await playStates(page), ['running']);
    await page.close();
  });

  test('typing into a text field holds them; leaving it lets them run again', async () => {
    const page = await site.open();
    await page.evaluate(() => window.__fake.setWindowFocused(true));
    await showTab(page, 'blocked');
    await page.click('#input-website');
    await page.keyboard.type('example.com');
    assert.deepEqual(await playStates(page), ['paused']);
    // A switch is no text field: pressing one leaves the field and the decorations run.
    await page.click('label.switch:has(#manage-toggle-yt)');
    assert.deepEqual(await playStates(page), ['running']);
    await page.close();
  });

  test('reduced motion holds them', async () => {
    const page = await site.open();
    await page.evaluate(() => window.__fake.setWindowFocused(true));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await playStates(page), ['paused']);
    await page.close();
  });

  test('without the shell, the window focus events of the page decide', async () => {
    const page = await site.open({ bridge: false });
    await page.evaluate(() => {
      window.__focused = true;
      document.hasFocus = () => window.__focused;
    });
    await page.evaluate(() => { window.__focused = false; dispatchEvent(new Event('blur')); });
    assert.deepEqual(await playStates(page), ['paused']);
    await page.evaluate(() => { window.__focused = true; dispatchEvent(new Event('focus')); });
    assert.deepEqual(await playStates(page), ['running']);
    await page.close();
  });
});
