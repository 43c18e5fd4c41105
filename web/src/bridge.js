// The page's only link to the native side: the shell's injected bridge, or an in-memory mock
// when the page is opened anywhere else (a plain browser, the dev server).
import { DEFAULT_RULES } from './patterns.js';

function shellBridge() {
  if (typeof window === 'undefined') return undefined;
  return window.kalvoShell ?? window.__KALVO_IPC__;
}

export const bridgePresent = shellBridge() !== undefined;

export function callCommand(command, args = {}) {
  return bridgePresent ? shellBridge().invoke(command, args) : mockInvoke(command, args);
}

// Whether the shell's window has the focus, as the shell last told the page: true or false,
// or null while it has not said (and outside the shell).
export function shellWindowFocused() {
  const focused = bridgePresent ? shellBridge().windowFocused : undefined;
  return typeof focused === 'boolean' ? focused : null;
}

// Whether the shell's web view paints backdrop filters (blur): true or false as the shell last
// said, or null while it has not said (and outside the shell).
export function shellBackdropBlur() {
  const painted = bridgePresent ? shellBridge().backdropBlur : undefined;
  return typeof painted === 'boolean' ? painted : null;
}

// Settles once every key pressed before the call has reached the page. WebKitGTK hands the page
// one key at a time, each once the page has handled the one before, and a click may overtake
// keys still on their way; the shell then queues a marker behind them (page_bridge.md). Settles
// at once outside the shell.
export function keysHandled() {
  const shell = bridgePresent ? shellBridge() : undefined;
  return typeof shell?.keysHandled === 'function' ? shell.keysHandled() : Promise.resolve();
}

export function listenEvent(event, handler) {
  return bridgePresent ? shellBridge().listen(event, handler) : mockListen(event, handler);
}

function mockRecord() {
  window.mockAppState ??= {
    mode: 'focus_shield',
    previous_mode: 'focus_shield',
    break_until: 0,
    cooldown_until: 0,
    session_started_at: 0,
    block_count: 5,
    time_saved_minutes: 25,
    rules: DEFAULT_RULES.slice(0, 6).map(({ pattern }) => ({ pattern, enabled: true })),
    active_window_title: '',
    active_process_name: '',
  };
  return window.mockAppState;
}

// Replies are the record itself, so pageState and mockAppState stay one object.
export async function mockInvoke(command, args = {}) {
  console.warn(`[mock] ${command}`, args);
  const state = mockRecord();
  switch (command) {
    case 'get_state':
      return state;
    case 'set_mode':
      state.mode = args.mode;
      return state;
    case 'add_rule': {
      const pattern = String(args.pattern).trim().toLowerCase();
      if (!state.rules.some((rule) => rule.pattern === pattern)) {
        state.rules.push({ pattern, enabled: true });
      }
      return state;
    }
    case 'toggle_rule': {
      const rule = state.rules.find((r) => r.pattern === args.pattern);
      if (rule) rule.enabled = args.enabled;
      return state;
    }
    case 'delete_rule':
      state.rules = state.rules.filter((rule) => rule.pattern !== args.pattern);
      return state;
    case 'start_break':
      state.previous_mode = state.mode;
      state.mode = 'pause';
      state.break_until = Math.floor(Date.now() / 1000) + args.minutes * 60;
      return state;
    case 'end_break':
      state.mode = state.previous_mode;
      state.break_until = 0;
      return state;
    case 'exit_app':
      console.log('[mock] exit_app: the program would end here');
      window.alert('App exit triggered.');
      return null;
    case 'open_url':
      console.log(`[mock] open_url: ${args.url}`);
      window.open(args.url, '_blank');
      return null;
    default:
      return null;
  }
}

export async function mockListen(event, _handler) {
  console.warn(`[mock] listener for "${event}" registered; no event will arrive`);
  return () => console.warn(`[mock] listener for "${event}" unregistered`);
}
