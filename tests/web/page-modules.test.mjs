// The page's bridge, mock and charts, loaded as modules into Chromium at the window's size.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { readFileSync } from 'node:fs';
import { openPage, paintedPixels, startDevServer, useBrowser } from './lib/page.mjs';

const patterns = JSON.parse(readFileSync(new URL('../../config/patterns.json', import.meta.url)));

const shared = useBrowser(startDevServer, { before, after });

test('the mock answers the commands on one in-memory record', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { clock: true });
  const replies = await page.evaluate(async () => {
    const { bridgePresent, mockInvoke, callCommand, listenEvent } = await import('/src/bridge.js');
    const copy = (v) => JSON.parse(JSON.stringify(v));
    const out = { bridgePresent };
    const first = await callCommand('get_state');
    out.initial = copy(first);
    out.same = first === window.mockAppState;
    out.added = copy(await mockInvoke('add_rule', { pattern: '  Example.COM/Path ' })).rules.at(-1);
    out.duplicate = (await mockInvoke('add_rule', { pattern: 'example.com/path' })).rules.length;
    out.toggled = copy(await mockInvoke('toggle_rule', { pattern: 'fb.watch', enabled: false }))
      .rules.find((r) => r.pattern === 'fb.watch');
    out.toggleMissing = (await mockInvoke('toggle_rule', { pattern: 'nothing', enabled: false })).rules.length;
    out.deleted = (await mockInvoke('delete_rule', { pattern: 'example.com/path' })).rules.map((r) => r.pattern);
    await mockInvoke('set_mode', { mode: 'curious' });
    const paused = copy(await mockInvoke('start_break', { minutes: 10 }));
    out.paused = [paused.mode, paused.previous_mode, paused.break_until - Math.floor(Date.now() / 1000)];
    const again = copy(await mockInvoke('start_break', { minutes: 5 }));
    out.pausedTwice = [again.mode, again.previous_mode];
    const ended = copy(await mockInvoke('end_break', {}));
    out.ended = [ended.mode, ended.break_until];
    out.settings = await mockInvoke('update_settings', { cooldownDurationMinutes: 30 });
    out.unknown = await mockInvoke('no_such_command');
    window.alert = (text) => { out.alert = text; };
    out.exit = await mockInvoke('exit_app');
    const unlisten = await listenEvent('state-updated', () => { out.called = true; });
    out.unlisten = typeof unlisten;
    return out;
  });
  const six = patterns.default_rules.slice(0, 6).map(({ pattern }) => ({ pattern, enabled: true }));
  assert.deepEqual(replies, {
    bridgePresent: false,
    initial: {
      mode: 'focus_shield', previous_mode: 'focus_shield', break_until: 0, cooldown_until: 0,
      session_started_at: 0, block_count: 5, time_saved_minutes: 25, rules: six,
      active_window_title: '', active_process_name: '',
    },
    same: true,
    added: { pattern: 'example.com/path', enabled: true },
    duplicate: 7,
    toggled: { pattern: 'fb.watch', enabled: false },
    toggleMissing: 7,
    deleted: six.map((r) => r.pattern),
    paused: ['pause', 'curious', 600],
    pausedTwice: ['pause', 'pause'],
    ended: ['pause', 0],
    settings: null,
    unknown: null,
    alert: 'App exit triggered.',
    exit: null,
    unlisten: 'function',
  });
  await context.close();
});

test('with the shell bridge, under either name, commands and listeners go to it', async () => {
  for (const name of ['kalvoShell', '__KALVO_IPC__']) {
    const { page, context } = await openPage(shared.browser, shared.server.origin, {
      clock: true,
      initArg: name,
      // A stand-in for the shell's injected object: echoes commands, calls listeners once.
      init: (global) => {
        window[global] = {
          invoke: async (command, args) => ({ command, args }),
          listen: async (event, handler) => {
            handler({ event, payload: { from: 'shell' } });
            return () => {};
          },
        };
      },
    });
    const result = await page.evaluate(async () => {
      const { bridgePresent, callCommand, listenEvent } = await import('/src/bridge.js');
      let payload;
      await listenEvent('state-updated', (e) => { payload = e.payload; });
      return {
        bridgePresent,
        reply: await callCommand('set_mode', { mode: 'curious' }),
        noArgs: await callCommand('get_state'),
        payload,
        mock: window.mockAppState ?? null,
      };
    });
    assert.deepEqual(result, {
      bridgePresent: true,
      reply: { command: 'set_mode', args: { mode: 'curious' } },
      noArgs: { command: 'get_state', args: {} },
      payload: { from: 'shell' },
      mock: null,
    }, name);
    await context.close();
  }
});

test('focusScore and the trend badge follow the week and the range', async () => {
  const { page, context, log } = await openPage(shared.browser, shared.server.origin, { clock: true });
  const result = await page.evaluate(async () => {
    const state = await import('/src/state.js');
    const charts = await import('/src/charts.js');
    const badge = () => document.querySelector('.trend-badge').textContent;
    const trend = document.getElementById('focus-trend-canvas');
    const bars = document.getElementById('analytics-bar-chart');
    const out = {};
    out.scores = [0, 1, 3, 12, 19, 20, 1000].map(charts.focusScore);

    // Hidden behind the splash: nothing is drawn and the buffers keep their markup sizes.
    charts.drawTrendChart();
    charts.drawBarChart();
    out.hidden = [badge(), trend.width, trend.height, bars.width, bars.height];

    document.getElementById('splash-screen').style.display = 'none';
    document.querySelector('.app-root').style.display = 'flex';
    const ranges = [];
    for (const [history, range] of [[null, '7'], [[0, 0, 0, 0, 0, 0, 0], '7'], [[1, 2, 3, 4, 5, 6], '7'],
      [[0, 0, 0, 0, 0, 0, 3], '7'], [[0, 0, 0, 0, 0, 0, 0], '30'], [null, '365'], [null, 'other']]) {
      state.setPageState(history && { weekly_history: history });
      state.setTrendRange(range);
      charts.drawTrendChart();
      ranges.push(badge());
    }
    out.ranges = ranges;
    out.trendBuffer = [trend.width === trend.clientWidth, trend.height === trend.clientHeight];

    // The analytics tab shown: the bar chart sizes its buffer to the laid-out box.
    document.getElementById('tab-dashboard').classList.remove('active');
    document.getElementById('tab-analytics').classList.add('active');
    state.setPageState(null);
    charts.drawBarChart();
    out.barBuffer = [bars.width, bars.height, bars.clientWidth, bars.clientHeight];
    return out;
  });
  assert.deepEqual(result.scores, [100, 97, 90, 58, 34, 30, 30]);
  assert.deepEqual(result.hidden, ['85%', 350, 150, 400, 200]);
  assert.deepEqual(result.ranges, ['58%', '100%', '58%', '90%', '92%', '79%', '79%']);
  assert.deepEqual(result.trendBuffer, [true, true]);
  const [w, h, cw, ch] = result.barBuffer;
  assert.deepEqual([w, h], [cw, ch]);
  assert.equal(h, 220);
  assert.ok((await paintedPixels(page, 'analytics-bar-chart')) > 0);
  assert.ok((await paintedPixels(page, 'focus-trend-canvas')) > 0);
  assert.deepEqual(log.errors, []);
  await context.close();
});

test('an empty week draws only the base line and the day labels', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { clock: true });
  // The bars' mint is the only colour with a strong green channel over a weak red one.
  const mintPixels = (history) => page.evaluate(async (weekly) => {
    const state = await import('/src/state.js');
    const charts = await import('/src/charts.js');
    document.getElementById('splash-screen').style.display = 'none';
    document.querySelector('.app-root').style.display = 'flex';
    document.getElementById('tab-dashboard').classList.remove('active');
    document.getElementById('tab-analytics').classList.add('active');
    state.setPageState({ weekly_history: weekly });
    charts.drawBarChart();
    const canvas = document.getElementById('analytics-bar-chart');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let mint = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 200 && data[i] < 80 && data[i + 3] > 200) mint++;
    return mint;
  }, history);
  assert.equal(await mintPixels([0, 0, 0, 0, 0, 0, 0]), 0);
  assert.ok((await mintPixels([0, 0, 0, 1, 0, 0, 0])) > 0);
  await context.close();
});
