// Shows pageState everywhere on the page. Everything is derived afresh from
// the state and the clock on each run, so countdowns move only when a new
// state arrives. A state arrives about every 400 ms and mostly says what the
// page already shows, so the page is written only where a value differs: an
// unchanged state costs no style, layout or paint work, and a control under
// the pointer is never replaced between a press and its release.
import { callCommand } from './bridge.js';
import { elements, pageState, setPageState } from './state.js';
import { focusScore, redrawCharts, weeklyValues } from './charts.js';
import { DEFAULT_RULES, TIKTOK_HOST } from './patterns.js';

export const RING_LENGTH = 283;
const MINUTES_SAVED_PER_BLOCK = 5;
const PROTECTING_MODES = ['focus_shield', 'curious', 'one_reel'];

// The custom rule list hides these; Moj's default rule stays listed.
const BUILT_IN_PATTERNS = DEFAULT_RULES.slice(0, 6).map((rule) => rule.pattern);

function servicePatterns(service) {
  return DEFAULT_RULES.filter((rule) => rule.service === service).map((rule) => rule.pattern);
}

// Each service switch shows the first of its patterns and sends all of them.
export const SERVICE_SWITCHES = [
  { keys: ['toggleYt', 'manageToggleYt'], patterns: servicePatterns('youtube') },
  { keys: ['toggleIg', 'manageToggleIg'], patterns: servicePatterns('instagram') },
  { keys: ['toggleMoj', 'manageToggleMoj'], patterns: servicePatterns('moj') },
  { keys: ['manageToggleFb'], patterns: servicePatterns('facebook') },
  { keys: ['manageToggleTt'], patterns: [TIKTOK_HOST] },
];

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

export function formatClock(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function formatMinutes(minutes) {
  if (minutes < 60) return `${minutes}m`;
  const rest = minutes % 60;
  return rest === 0 ? `${Math.floor(minutes / 60)}h` : `${Math.floor(minutes / 60)}h ${rest}m`;
}

export function formatHoursMinutes(minutes) {
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

export function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

export function setClass(node, name, on) {
  if (node && node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

function setChecked(input, checked) {
  if (input && input.checked !== checked) input.checked = checked;
}

// What render last wrote to a slider, and what the slider showed after it: a slider shows
// the nearest step of its range, so its value alone cannot tell whether it needs writing.
const sliderWrites = new WeakMap();

function setSliderValue(slider, minutes) {
  const last = sliderWrites.get(slider);
  if (last && last.minutes === minutes && last.shown === slider.value) return;
  slider.value = String(minutes);
  sliderWrites.set(slider, { minutes, shown: slider.value });
}

// Takes a command's reply (or an event's payload) as the page's whole state.
export function adoptState(state) {
  setPageState(state);
  render();
}

function pauseButtonLabel(state, minutes) {
  return state.mode === 'pause' ? 'RESUME PROTECTION' : `PAUSE FOR ${minutes} MINS`;
}

// The mock record has no durations; its sliders then keep what they show.
function storedMinutes(value, slider) {
  return typeof value === 'number' ? value : parseInt(slider?.value ?? '0', 10);
}

// Sliders that move together: while the user holds one of them, none is written, so the one
// not held keeps the value being dragged (the pause setting is sent from the Plans tab's slider).
function renderSlider(sliders, label, minutes) {
  const [slider] = sliders;
  if (!slider || sliders.includes(document.activeElement)) return false;
  setSliderValue(slider, minutes);
  setText(label, `${minutes} mins`);
  return true;
}

function renderSliders(state) {
  const cooldownMinutes = storedMinutes(state.cooldown_duration_minutes, elements.seekCooldown);
  renderSlider([elements.seekCooldown], elements.valCooldown, cooldownMinutes);

  const pauseMinutes = storedMinutes(state.pause_duration_minutes, elements.seekBreak);
  const { seekBreak, modalSeekBreak } = elements;
  // A held slider keeps the number it shows, but its button always names what a press does
  // now: a break that ends during the hold turns "RESUME PROTECTION" back into a pause.
  const written = renderSlider([seekBreak, modalSeekBreak], elements.valBreak, pauseMinutes);
  setText(elements.btnStartBreak, pauseButtonLabel(state, written ? pauseMinutes : seekBreak.value));
  const modalWritten = renderSlider([modalSeekBreak, seekBreak], elements.modalValBreak, pauseMinutes);
  setText(elements.btnModalStartBreak, pauseButtonLabel(state, modalWritten ? pauseMinutes : modalSeekBreak?.value));
}

function ruleEnabled(rules, pattern) {
  const rule = rules.find((candidate) => candidate.pattern === pattern);
  return rule ? rule.enabled : true;
}

function heroContent(state, now, flags) {
  if (flags.paused) {
    const left = state.break_until > now ? state.break_until - now : 0;
    const pauseMinutes = storedMinutes(state.pause_duration_minutes, elements.seekBreak);
    return {
      badge: 'PAUSED',
      title: 'PAUSED',
      subtitle: `Break ends in ${formatClock(left)}`,
      button: 'RESUME PROTECTION',
      subtext: 'End pause and lock distractions',
      fraction: pauseMinutes === 0 ? 0 : left / (pauseMinutes * 60),
    };
  }
  if (flags.inCooldown) {
    const left = state.cooldown_until - now;
    const cooldownMinutes = storedMinutes(state.cooldown_duration_minutes, elements.seekCooldown);
    return {
      badge: 'COOLDOWN',
      title: 'LOCKOUT',
      subtitle: `Scrolling restricted: ${formatClock(left)} left`,
      button: 'PAUSE PROTECTION',
      subtext: 'Take a short break',
      // A zero duration cannot place the countdown on the ring: show it empty.
      fraction: cooldownMinutes === 0 ? 0 : left / (cooldownMinutes * 60),
    };
  }
  if (state.session_started_at > 0) {
    const allowance = state.mode === 'curious' ? 300 : 60;
    const remaining = Math.max(0, allowance - (now - state.session_started_at));
    return {
      badge: 'ALLOWANCE',
      title: 'SCROLL ACTIVE',
      subtitle: `Remaining window: ${formatClock(remaining)}`,
      button: 'LOCK NOW',
      subtext: 'Force shield mode',
      fraction: remaining / allowance,
    };
  }
  const idle = { badge: 'FOCUS MODE', title: 'ACTIVE', button: 'FOCUS ACTIVE', subtext: 'Tap to pause' };
  if (state.mode === 'focus_shield') {
    return { ...idle, subtitle: 'All shorts are currently blocked', fraction: 1 };
  }
  const plan = state.mode === 'curious' ? 'Smart Mode' : 'One Reel';
  return { ...idle, subtitle: `${plan} waiting for first scroll`, fraction: 0 };
}

let ringOffsetWritten = null;

function renderHero(state, now, flags) {
  const hero = heroContent(state, now, flags);
  setText(elements.heroBadge, hero.badge);
  setText(elements.heroTitle, hero.title);
  setText(elements.heroSubtitle, hero.subtitle);
  setText(elements.btnToggleProtection, hero.button);
  setText(elements.toggleSubtext, hero.subtext);
  // Not clamped: a break longer than the pause setting overfills the ring.
  const offset = String(RING_LENGTH - RING_LENGTH * hero.fraction);
  if (offset !== ringOffsetWritten) {
    elements.ringProgress.style.strokeDashoffset = offset;
    ringOffsetWritten = offset;
  }
}

function focusComparison(diff) {
  if (diff > 0) return `You're ${diff}% more focused than yesterday`;
  if (diff < 0) return `You're ${-diff}% less focused than yesterday`;
  return "You're maintaining your focus levels from yesterday";
}

function renderStatistics() {
  // Monday = 0, as in the weekly history.
  const today = (new Date().getDay() + 6) % 7;
  const yesterday = (today + 6) % 7;
  const history = weeklyValues();
  const todayBlocks = history[today];
  const weekBlocks = history.reduce((sum, blocks) => sum + blocks, 0);
  const sessions = Math.max(1, Math.ceil(weekBlocks / 3));

  const focusPercent = document.querySelector('.focus-percent');
  setText(focusPercent, focusComparison(focusScore(todayBlocks) - focusScore(history[yesterday])));
  setText(elements.heroStatBlocked, String(todayBlocks));
  setText(elements.statBlocksToday, String(todayBlocks));
  setText(elements.statSessions, String(sessions));
  setText(elements.statTimeSaved, formatMinutes(todayBlocks * MINUTES_SAVED_PER_BLOCK));
  setText(elements.largeStatBlocks, String(weekBlocks));
  setText(elements.largeStatTime, formatHoursMinutes(weekBlocks * MINUTES_SAVED_PER_BLOCK));
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// One row per custom rule, kept for as long as its rule exists and updated in place, so a
// press on its switch or its Del button survives the states that arrive before the release.
function ruleRow(pattern) {
  const meta = element('div', 'rule-meta');
  const status = element('span');
  meta.append(element('h6', '', pattern), status);

  const toggle = element('input', 'rule-toggle');
  toggle.type = 'checkbox';
  toggle.dataset.pattern = pattern;
  toggle.addEventListener('change', () => {
    callCommand('toggle_rule', { pattern, enabled: toggle.checked }).then(adoptState, () => {});
  });
  const sw = element('label', 'switch');
  sw.append(toggle, element('span', 'slider'));

  const remove = element('button', 'btn btn-delete', 'Del');
  remove.dataset.pattern = pattern;
  remove.addEventListener('click', (event) => {
    // The second click of a double click would land on the row that moved up under the
    // pointer; only a click of its own deletes.
    if (event.detail > 1) return;
    callCommand('delete_rule', { pattern }).then(adoptState, () => {});
  });

  const controls = element('div', 'rule-controls');
  controls.append(sw, remove);
  const row = element('div', 'rule-row');
  row.append(meta, controls);
  return { row, status, toggle, enabled: null };
}

function showRuleEnabled(entry, enabled) {
  if (entry.enabled === enabled) {
    // The checkbox may have been flipped by the user since; the state says what it shows.
    setChecked(entry.toggle, enabled);
    return;
  }
  entry.enabled = enabled;
  entry.status.className = enabled ? 'text-mint' : 'text-muted';
  entry.status.textContent = enabled ? 'Enforced' : 'Disabled';
  entry.toggle.checked = enabled;
}

// Rows by key: the pattern and how many rules with the same pattern come before it (a state
// file may hold a pattern twice).
let ruleRows = new Map();
let emptyLine = null;

function ruleKeys(rules) {
  const seen = new Map();
  return rules.map((rule) => {
    const n = seen.get(rule.pattern) ?? 0;
    seen.set(rule.pattern, n + 1);
    return `${n}\u0000${rule.pattern}`;
  });
}

// Rule patterns come from the user or the state file: built from nodes and
// text only, never from markup.
export function renderRules() {
  const state = pageState;
  if (!state) return;
  const container = elements.rulesContainer;
  const custom = state.rules.filter((rule) => !BUILT_IN_PATTERNS.includes(rule.pattern));
  if (custom.length === 0) {
    ruleRows = new Map();
    if (!emptyLine) {
      emptyLine = element('div', 'desc text-muted', 'No custom website rules added.');
      emptyLine.style.cssText = 'text-align: center; padding: 10px;';
    }
    if (container.childNodes.length !== 1 || container.firstChild !== emptyLine) container.replaceChildren(emptyLine);
    return;
  }

  const keys = ruleKeys(custom);
  const rows = new Map();
  custom.forEach((rule, i) => {
    const entry = ruleRows.get(keys[i]) ?? ruleRow(rule.pattern);
    showRuleEnabled(entry, rule.enabled);
    rows.set(keys[i], entry);
  });
  ruleRows = rows;

  // Only nodes that are out of place move: rows that stay keep their place in the document.
  const wanted = [...rows.values()].map((entry) => entry.row);
  for (const node of [...container.childNodes]) {
    if (!wanted.includes(node)) node.remove();
  }
  wanted.forEach((row, i) => {
    if (container.childNodes[i] !== row) container.insertBefore(row, container.childNodes[i] ?? null);
  });
}

// The banner sits above the tab: coming, it pushes the tab down by its height; going, it lets
// it up. The shown tab's body scrolls by as much as the tab moved, as far as its scroll range
// allows, so what the user works on stays under the pointer (a press aimed at one rule's "Del"
// must not land on the next). The body's scroll is set from where its content lay before, so
// where the engine has kept the content in place by itself (a body at its end that grows)
// nothing moves twice.
function showBanner(shown) {
  const banner = elements.extensionBanner;
  if (!banner || banner.classList.contains('active') === shown) return;
  const body = document.querySelector('.tab-content.active .scroll-container');
  const contentTop = body ? body.getBoundingClientRect().top - body.scrollTop : 0;
  banner.classList.toggle('active', shown);
  if (body) body.scrollTop = body.getBoundingClientRect().top - contentTop;
}

export function render() {
  const state = pageState;
  if (!state) return;
  const now = nowSeconds();
  const paused = state.mode === 'pause';
  const inCooldown = state.cooldown_until > now;
  const flags = {
    paused,
    inCooldown,
    protecting: PROTECTING_MODES.includes(state.mode) && !paused && !inCooldown,
  };

  setClass(elements.statusPill, 'active', flags.protecting);
  setText(elements.statusPill.querySelector('.status-text'), flags.protecting ? 'ON' : 'OFF');
  setClass(elements.focusRing, 'active', flags.protecting);
  setClass(document.querySelector('.app-root'), 'focus-active', flags.protecting);

  setClass(elements.heroCard, 'cooldown', inCooldown);
  setClass(elements.heroCard, 'active', !inCooldown && flags.protecting);

  for (const card of [...elements.planCards, ...elements.modalPlanCards]) {
    const active = card.dataset.mode === state.mode;
    setClass(card, 'active', active);
    setText(card.querySelector('.btn-select'), active ? '✓ ACTIVE' : 'SELECT');
  }

  for (const service of SERVICE_SWITCHES) {
    const checked = ruleEnabled(state.rules, service.patterns[0]);
    for (const key of service.keys) setChecked(elements[key], checked);
  }

  renderSliders(state);
  setChecked(elements.toggleStartup, state.autostart_enabled === true);
  showBanner(state.extension_active !== true);

  renderHero(state, now, flags);
  renderStatistics();
  renderRules();
  redrawCharts();
}
