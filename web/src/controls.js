// Wires the page's controls. Each sends its command through callCommand and
// adopts the reply; a failed command leaves the state as it was.
import { callCommand, keysHandled } from './bridge.js';
import { elements, pageState, setCurrentTab, setPageState, setTrendRange, trendRange } from './state.js';
import { drawTrendChart, redrawShownCharts } from './charts.js';
import { SERVICE_SWITCHES, adoptState, render } from './render.js';
import { initUpdateModal } from './update.js';

const TAB_REDRAW_DELAY_MS = 30;
const COPIED_LABEL_MS = 1500;
const LAST_SLIDE = 3;
const TREND_RANGES = { 7: ['30', '30 Days ▾'], 30: ['365', '12 Months ▾'] };

let carouselIndex = 0;

// The native side answers every state command with the whole state. A failed
// one changes nothing: the next state-updated shows the truth.
function send(command, args) {
  return callCommand(command, args).then(adoptState, () => {});
}

function sliderMinutes(slider) {
  return parseInt(slider.value, 10);
}

function selectTab(button) {
  const tab = button.dataset.tab;
  for (const other of elements.tabs) other.classList.remove('active');
  for (const section of elements.sections) section.classList.remove('active');
  button.classList.add('active');
  document.getElementById(`tab-${tab}`)?.classList.add('active');
  setCurrentTab(tab);
  // Redraw once the section is displayed and has its size.
  setTimeout(redrawShownCharts, TAB_REDRAW_DELAY_MS);
}

export function initTabs() {
  for (const button of elements.tabs) {
    button.addEventListener('click', () => selectTab(button));
  }
}

function tabButton(tab) {
  return [...elements.tabs].find((button) => button.dataset.tab === tab);
}

export function togglePattern(pattern, enabled) {
  return send('toggle_rule', { pattern, enabled });
}

async function toggleService(patterns, enabled) {
  const [first, second] = patterns;
  if (second === undefined) return togglePattern(first, enabled);
  try {
    await callCommand('toggle_rule', { pattern: first, enabled });
  } catch {
    return;
  }
  return togglePattern(second, enabled);
}

export function sendSettings() {
  if (!pageState) return;
  const args = {
    cooldownDurationMinutes: sliderMinutes(elements.seekCooldown),
    pauseDurationMinutes: sliderMinutes(elements.seekBreak),
    autostartEnabled: elements.toggleStartup ? elements.toggleStartup.checked : true,
  };
  callCommand('update_settings', args).then(adoptState, (error) => {
    console.error('Failed to update settings:', error);
  });
}

function breakOrResume(slider) {
  if (!pageState) return;
  if (pageState.mode === 'pause') send('end_break');
  else send('start_break', { minutes: sliderMinutes(slider) });
}

function initModes() {
  for (const card of [...elements.planCards, ...elements.modalPlanCards]) {
    card.addEventListener('click', () => {
      if (!pageState || pageState.mode === 'pause') return;
      send('set_mode', { mode: card.dataset.mode });
    });
  }
  // Looks at the mode alone, not at the row the hero shows.
  elements.btnToggleProtection.addEventListener('click', () => {
    if (!pageState) return;
    if (pageState.mode === 'pause') send('end_break');
    else if (pageState.mode === 'focus_shield') send('start_break', { minutes: sliderMinutes(elements.seekBreak) });
    else send('set_mode', { mode: 'focus_shield' });
  });
  elements.btnStartBreak.addEventListener('click', () => breakOrResume(elements.seekBreak));
  elements.btnModalStartBreak?.addEventListener('click', () => breakOrResume(elements.modalSeekBreak));
}

function initServiceSwitches() {
  for (const service of SERVICE_SWITCHES) {
    for (const key of service.keys) {
      const toggle = elements[key];
      toggle?.addEventListener('change', () => toggleService(service.patterns, toggle.checked));
    }
  }
}

function showPauseMinutes(value) {
  elements.valBreak.textContent = `${value} mins`;
  if (elements.modalValBreak) elements.modalValBreak.textContent = `${value} mins`;
  if (pageState && pageState.mode !== 'pause') {
    elements.btnStartBreak.textContent = `PAUSE FOR ${value} MINS`;
    if (elements.btnModalStartBreak) elements.btnModalStartBreak.textContent = `PAUSE FOR ${value} MINS`;
  }
}

function initSettings() {
  const { seekCooldown, seekBreak, modalSeekBreak, toggleStartup } = elements;
  seekCooldown.addEventListener('input', () => {
    elements.valCooldown.textContent = `${seekCooldown.value} mins`;
  });
  // The two pause sliders move together while dragged; nothing is sent before release.
  seekBreak.addEventListener('input', () => {
    if (modalSeekBreak) modalSeekBreak.value = seekBreak.value;
    showPauseMinutes(seekBreak.value);
  });
  modalSeekBreak?.addEventListener('input', () => {
    seekBreak.value = modalSeekBreak.value;
    showPauseMinutes(modalSeekBreak.value);
  });
  for (const control of [seekCooldown, seekBreak, modalSeekBreak, toggleStartup]) {
    control?.addEventListener('change', sendSettings);
  }
}

function initRules() {
  const input = elements.inputWebsite;
  // A press on Add leaves the keyboard focus in the field: keys typed before it that are still
  // on their way land in the field, not on the button.
  elements.btnAddRule.addEventListener('mousedown', (event) => event.preventDefault());
  elements.btnAddRule.addEventListener('click', async () => {
    // Keys typed before the click may still be on their way: the rule is the whole text.
    await keysHandled();
    const pattern = input.value.trim();
    if (pattern === '') return;
    callCommand('add_rule', { pattern }).then((state) => {
      setPageState(state);
      input.value = '';
      render();
    }, () => {});
  });
  for (const chip of elements.presets) {
    chip.addEventListener('click', () => send('add_rule', { pattern: chip.dataset.pattern }));
  }
}

// The guide's carousel is not in the element map; looked up by initControls.
let carousel = null;

// The strip moves by its left margin, a whole carousel width per slide (a quarter of the strip).
// A transform would be cheaper, but WebKitGTK drawing without GL compositing leaves a moving
// transform inside the carousel's clip unpainted part of the way; a margin is laid out and
// painted like any other change.
function showSlide() {
  carousel.slides.style.marginLeft = `${-carouselIndex * 100}%`;
  if (carousel.prev) carousel.prev.disabled = carouselIndex === 0;
  if (carousel.next) carousel.next.textContent = carouselIndex === LAST_SLIDE ? 'Got It' : 'Next';
  carousel.dots.forEach((dot, index) => dot.classList.toggle('active', index === carouselIndex));
}

// A click on the backdrop itself closes; a click inside the card does not.
function closeOnBackdrop(modal) {
  modal?.addEventListener('click', (event) => {
    if (event.target === modal) modal.classList.remove('active');
  });
}

function initSetupGuide() {
  const modal = elements.setupModal;
  carousel = {
    slides: document.getElementById('carousel-slides'),
    prev: document.getElementById('btn-carousel-prev'),
    next: document.getElementById('btn-carousel-next'),
    dots: [...document.querySelectorAll('#carousel-dots .carousel-dot')],
  };
  elements.btnBannerGuide?.addEventListener('click', () => {
    carouselIndex = 0;
    showSlide();
    modal.classList.add('active');
  });
  carousel.prev?.addEventListener('click', () => {
    if (carouselIndex > 0) {
      carouselIndex -= 1;
      showSlide();
    }
  });
  carousel.next?.addEventListener('click', () => {
    if (carouselIndex < LAST_SLIDE) {
      carouselIndex += 1;
      showSlide();
    } else {
      modal.classList.remove('active');
    }
  });
  for (const dot of carousel.dots) {
    dot.addEventListener('click', () => {
      carouselIndex = parseInt(dot.dataset.index, 10);
      showSlide();
    });
  }
  elements.btnCloseModal?.addEventListener('click', () => modal.classList.remove('active'));
  closeOnBackdrop(modal);

  const copy = elements.btnCopyPath;
  if (copy && elements.extensionPath) {
    // Taken once, so a second click while "Copied!" shows cannot make it stick.
    const label = copy.textContent;
    copy.addEventListener('click', () => {
      navigator.clipboard.writeText(elements.extensionPath.textContent).then(
        () => {
          copy.textContent = 'Copied!';
          setTimeout(() => {
            copy.textContent = label;
          }, COPIED_LABEL_MS);
        },
        (error) => console.error('Failed to copy path:', error),
      );
    });
  }
}

function initNavigation() {
  const { btnManageApps, btnViewAnalytics, btnViewAllPlans, plansModal } = elements;
  btnManageApps?.addEventListener('click', () => tabButton('blocked')?.click());
  btnViewAnalytics?.addEventListener('click', () => tabButton('analytics')?.click());

  btnViewAllPlans?.addEventListener('click', () => {
    plansModal.classList.add('active');
    render();
  });
  elements.btnClosePlansModal?.addEventListener('click', () => plansModal.classList.remove('active'));
  closeOnBackdrop(plansModal);

  elements.btnOverlayClose.addEventListener('click', () => elements.blockingOverlay.classList.remove('active'));

  const pill = elements.dropdownPill;
  pill?.addEventListener('click', () => {
    const [next, label] = TREND_RANGES[trendRange] ?? ['7', '7 Days ▾'];
    setTrendRange(next);
    pill.textContent = label;
    drawTrendChart();
  });
}

export function initControls() {
  initModes();
  initServiceSwitches();
  initSettings();
  initRules();
  initSetupGuide();
  initNavigation();
  initUpdateModal();
}
