// Shared pieces of the live page tests: a fake shell bridge that records commands and lets the
// test fire events, a fixed page clock, and waits on what the page shows.
import { readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { distDir, launchBrowser, serveDir } from './page.mjs';

// The one table of pattern texts that the core and the page share.
export const PATTERNS = JSON.parse(readFileSync(new URL('../../../config/patterns.json', import.meta.url), 'utf8'));
export const DEFAULT_PATTERNS = PATTERNS.default_rules.map(({ pattern }) => pattern);

// A fixed page clock, so countdowns read the same on every run.
export const NOW = 1_900_000_000;
const SPLASH_DONE_MS = 7000;
// The bound of every wait on the page: far beyond what a page takes, even with two cores shared
// by two browsers; only a failing test reaches it.
export const WAIT_MS = 60_000;

// For one test file: serves the built page, starts Chromium, and opens pages on them.
export function builtPage() {
  const site = {};
  let started;
  // Started once, whichever asks first: the file's other root hooks do not wait for this one.
  const start = () =>
    (started ??= (async () => {
      site.server = await serveDir(distDir);
      site.browser = await launchBrowser();
    })());
  before(start);
  after(async () => {
    await site.browser?.close();
    await site.server?.close();
  });
  site.open = async (options) => {
    await start();
    return openPage(site.browser, site.server.origin, options);
  };
  return site;
}

// Runs in the page before its script: the shell's bridge as the page sees it.
function installFakeBridge({ state, failures }) {
  // calls: the commands with their arguments; steps: commands, registrations and requests in order.
  const fake = { calls: [], steps: [], state, failures, handlers: {} };
  fake.emit = (event, payload) => {
    for (const handler of fake.handlers[event] ?? []) handler({ event, payload });
  };
  // The window focus the shell reports; null: not said yet.
  fake.windowFocused = null;
  fake.setWindowFocused = (focused) => {
    fake.windowFocused = focused;
    window.dispatchEvent(new Event('kalvoshell:windowfocus'));
  };
  // Whether the web view paints backdrop blur, as the shell reports it; null: not said yet.
  fake.backdropBlur = null;
  fake.setBackdropBlur = (painted) => {
    fake.backdropBlur = painted;
    window.dispatchEvent(new Event('kalvoshell:backdropblur'));
  };
  window.__fake = fake;
  // The update check's requests join the steps when they are made.
  const fetchFromPage = window.fetch.bind(window);
  window.fetch = (resource, options) => {
    fake.steps.push(`fetch ${new URL(String(resource)).pathname}`);
    return fetchFromPage(resource, options);
  };
  window.kalvoShell = {
    get windowFocused() {
      return fake.windowFocused;
    },
    get backdropBlur() {
      return fake.backdropBlur;
    },
    invoke(command, args) {
      fake.calls.push({ command, args: structuredClone(args) });
      fake.steps.push(command);
      if (fake.failures[command]) return Promise.reject(new Error(fake.failures[command]));
      const silent = command === 'open_url' || command === 'exit_app';
      return Promise.resolve(silent ? null : structuredClone(fake.state));
    },
    listen(event, handler) {
      fake.steps.push(`listen ${event}`);
      if (fake.failures[`listen:${event}`]) return Promise.reject(new Error(fake.failures[`listen:${event}`]));
      (fake.handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

export function appState(fields = {}) {
  return {
    mode: 'focus_shield',
    previous_mode: 'focus_shield',
    break_until: 0,
    cooldown_until: 0,
    session_started_at: 0,
    block_count: 0,
    time_saved_minutes: 0,
    rules: PATTERNS.default_rules.map(({ pattern }) => ({ pattern, enabled: true })),
    active_window_title: '',
    active_process_name: '',
    cooldown_duration_minutes: 60,
    pause_duration_minutes: 10,
    autostart_enabled: true,
    extension_active: true,
    last_extension_ping: 0,
    weekly_history: [0, 0, 0, 0, 0, 0, 0],
    ...fields,
  };
}

// Opens the built page with the fake bridge (unless bridge is false), past its splash, with
// the page clock held at NOW so that nothing moves unless the test says so.
export async function openPage(
  browser,
  url,
  { state = appState(), failures = {}, bridge = true, updateServer = false } = {},
) {
  const context = await browser.newContext({ viewport: { width: 960, height: 680 } });
  // The default build asks the maker's server; tests never go out to it.
  if (!updateServer) await context.route(/\/products\//, (route) => route.abort());
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  page.consoleLines = [];
  page.on('console', (message) => page.consoleLines.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => page.consoleLines.push({ type: 'pageerror', text: String(error) }));
  // Paused from the start: the splash timers run only through runFor, and NOW is exact. The
  // installed clock runs until it is paused, so the pause lies a minute ahead of it: a busy
  // machine may take seconds between the two calls, and no page is loaded yet to notice.
  await page.clock.install({ time: NOW * 1000 - SPLASH_DONE_MS - 60_000 });
  await page.clock.pauseAt(NOW * 1000 - SPLASH_DONE_MS);
  if (bridge) await page.addInitScript(installFakeBridge, { state, failures });
  await page.goto(url);
  await page.clock.runFor(SPLASH_DONE_MS);
  return page;
}

export const calls = (page) => page.evaluate(() => window.__fake.calls);
export const clearCalls = (page) => page.evaluate(() => (window.__fake.calls = []));

// The state the fake native side answers with from now on.
export const setNativeState = (page, state) => page.evaluate((next) => (window.__fake.state = next), state);

export const emit = (page, event, payload) =>
  page.evaluate(([name, data]) => window.__fake.emit(name, data), [event, payload]);

export async function waitForText(page, selector, text) {
  try {
    await page.waitForFunction(
      ([sel, expected]) => document.querySelector(sel)?.textContent === expected,
      [selector, text],
      { timeout: WAIT_MS },
    );
  } catch {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(text)}, found ${JSON.stringify(actual)}`);
  }
}

export const text = (page, selector) => page.evaluate((sel) => document.querySelector(sel)?.textContent, selector);
export const hasClass = (page, selector, name) =>
  page.evaluate(([sel, cls]) => document.querySelector(sel).classList.contains(cls), [selector, name]);
export const isChecked = (page, selector) => page.evaluate((sel) => document.querySelector(sel).checked, selector);

// Waits until the fake bridge has seen `count` commands and returns them.
export async function waitForCalls(page, count) {
  await page.waitForFunction((n) => window.__fake.calls.length >= n, count, { timeout: WAIT_MS });
  return calls(page);
}

// Console lines reach the test a little after the page writes them.
export async function waitForConsole(page, matches) {
  for (let waited = 0; waited < WAIT_MS; waited += 50) {
    if (page.consoleLines.some(matches)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no such console line among ${JSON.stringify(page.consoleLines)}`);
}
