// Shows pageState everywhere on the page. Everything is derived afresh from
// the state and the clock on each run, so countdowns move only when a new
// state arrives.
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

function renderSlider(slider, label, minutes) {
  if (!slider || document.activeElement === slider) return false;
  slider.value = String(minutes);
  label.textContent = `${minutes} mins`;
  return true;
}

function renderSliders(state) {
  const cooldownMinutes = storedMinutes(state.cooldown_duration_minutes, elements.seekCooldown);
  renderSlider(elements.seekCooldown, elements.valCooldown, cooldownMinutes);

  const pauseMinutes = storedMinutes(state.pause_duration_minutes, elements.seekBreak);
  if (renderSlider(elements.seekBreak, elements.valBreak, pauseMinutes)) {
    elements.btnStartBreak.textContent = pauseButtonLabel(state, pauseMinutes);
  }
  if (renderSlider(elements.modalSeekBreak, elements.modalValBreak, pauseMinutes)) {
    elements.btnModalStartBreak.textContent = pauseButtonLabel(state, pauseMinutes);
  }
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

function renderHero(state, now, flags) {
  const hero = heroContent(state, now, flags);
  elements.heroBadge.textContent = hero.badge;
  elements.heroTitle.textContent = hero.title;
  elements.heroSubtitle.textContent = hero.subtitle;
  elements.btnToggleProtection.textContent = hero.button;
  elements.toggleSubtext.textContent = hero.subtext;
  // Not clamped: a break longer than the pause setting overfills the ring.
  elements.ringProgress.style.strokeDashoffset = String(RING_LENGTH - RING_LENGTH * hero.fraction);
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
  if (focusPercent) {
    focusPercent.textContent = focusComparison(focusScore(todayBlocks) - focusScore(history[yesterday]));
  }
  elements.heroStatBlocked.textContent = String(todayBlocks);
  elements.statBlocksToday.textContent = String(todayBlocks);
  elements.statSessions.textContent = String(sessions);
  elements.statTimeSaved.textContent = formatMinutes(todayBlocks * MINUTES_SAVED_PER_BLOCK);
  elements.largeStatBlocks.textContent = String(weekBlocks);
  elements.largeStatTime.textContent = formatHoursMinutes(weekBlocks * MINUTES_SAVED_PER_BLOCK);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function ruleRow(rule) {
  const meta = element('div', 'rule-meta');
  meta.append(
    element('h6', '', rule.pattern),
    rule.enabled ? element('span', 'text-mint', 'Enforced') : element('span', 'text-muted', 'Disabled'),
  );

  const toggle = element('input', 'rule-toggle');
  toggle.type = 'checkbox';
  toggle.checked = rule.enabled;
  toggle.dataset.pattern = rule.pattern;
  toggle.addEventListener('change', () => {
    callCommand('toggle_rule', { pattern: rule.pattern, enabled: toggle.checked }).then(adoptState, () => {});
  });
  const sw = element('label', 'switch');
  sw.append(toggle, element('span', 'slider'));

  const remove = element('button', 'btn btn-delete', 'Del');
  remove.dataset.pattern = rule.pattern;
  remove.addEventListener('click', () => {
    callCommand('delete_rule', { pattern: rule.pattern }).then(adoptState, () => {});
  });

  const controls = element('div', 'rule-controls');
  controls.append(sw, remove);
  const row = element('div', 'rule-row');
  row.append(meta, controls);
  return row;
}

// Rule patterns come from the user or the state file: built from nodes and
// text only, never from markup.
export function renderRules() {
  const state = pageState;
  if (!state) return;
  const container = elements.rulesContainer;
  const custom = state.rules.filter((rule) => !BUILT_IN_PATTERNS.includes(rule.pattern));
  if (custom.length === 0) {
    const empty = element('div', 'desc text-muted', 'No custom website rules added.');
    empty.style.cssText = 'text-align: center; padding: 10px;';
    container.replaceChildren(empty);
    return;
  }
  container.replaceChildren(...custom.map(ruleRow));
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

  elements.statusPill.classList.toggle('active', flags.protecting);
  elements.statusPill.querySelector('.status-text').textContent = flags.protecting ? 'ON' : 'OFF';
  elements.focusRing.classList.toggle('active', flags.protecting);
  document.querySelector('.app-root')?.classList.toggle('focus-active', flags.protecting);

  elements.heroCard?.classList.toggle('cooldown', inCooldown);
  elements.heroCard?.classList.toggle('active', !inCooldown && flags.protecting);

  for (const card of [...elements.planCards, ...elements.modalPlanCards]) {
    const active = card.dataset.mode === state.mode;
    card.classList.toggle('active', active);
    const button = card.querySelector('.btn-select');
    if (button) button.textContent = active ? '✓ ACTIVE' : 'SELECT';
  }

  for (const service of SERVICE_SWITCHES) {
    const checked = ruleEnabled(state.rules, service.patterns[0]);
    for (const key of service.keys) {
      if (elements[key]) elements[key].checked = checked;
    }
  }

  renderSliders(state);
  if (elements.toggleStartup) elements.toggleStartup.checked = state.autostart_enabled === true;
  elements.extensionBanner?.classList.toggle('active', state.extension_active !== true);

  renderHero(state, now, flags);
  renderStatistics();
  renderRules();
  redrawCharts();
}
