// The page's variables and its element map. Other modules read the live bindings and
// change them only through the setters.

export let pageState = null;
export let currentTab = 'dashboard';
export let trendRange = '7';

// The page's copy of AppState, always replaced whole, never merged.
export function setPageState(state) {
  pageState = state;
}

export function setCurrentTab(tab) {
  currentTab = tab;
}

export function setTrendRange(range) {
  trendRange = range;
}

// Element ids whose key is the id in camelCase.
const ELEMENT_IDS = [
  'status-pill', 'hero-badge', 'hero-title', 'hero-subtitle', 'hero-stat-blocked',
  'ring-progress', 'focus-ring', 'btn-toggle-protection', 'toggle-subtext',
  'stat-blocks-today', 'stat-time-saved', 'stat-sessions', 'toggle-yt', 'toggle-ig',
  'toggle-moj', 'large-stat-blocks', 'large-stat-time', 'btn-view-analytics',
  'seek-cooldown', 'val-cooldown', 'seek-break', 'val-break', 'btn-start-break',
  'toggle-startup', 'input-website', 'btn-add-rule', 'rules-container', 'blocking-overlay',
  'overlay-timer', 'btn-overlay-close', 'extension-banner', 'btn-banner-guide', 'setup-modal',
  'btn-close-modal', 'btn-copy-path', 'extension-path', 'btn-view-all-plans', 'plans-modal',
  'btn-close-plans-modal', 'modal-seek-break', 'modal-val-break', 'btn-modal-start-break',
  'btn-manage-apps', 'manage-toggle-yt', 'manage-toggle-ig', 'manage-toggle-moj',
  'manage-toggle-fb', 'manage-toggle-tt',
];

const camelCase = (id) => id.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());

function buildElements(doc) {
  const map = {};
  for (const id of ELEMENT_IDS) map[camelCase(id)] = doc.getElementById(id);
  Object.assign(map, {
    tabs: doc.querySelectorAll('.nav-item'),
    sections: doc.querySelectorAll('.tab-content'),
    planCards: doc.querySelectorAll('.plan-card'),
    modalPlanCards: doc.querySelectorAll('.modal-plan-item'),
    presets: doc.querySelectorAll('.chip'),
    barChartCanvas: doc.getElementById('analytics-bar-chart'),
    dropdownPill: doc.querySelector('.dropdown-pill'),
    heroCard: doc.querySelector('.hero-card'),
  });
  return map;
}

// Module scripts run after the document is parsed, so every element exists here.
export const elements = buildElements(document);
