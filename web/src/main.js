// The page's entry: state.js and bridge.js have chosen the bridge, set the
// page variables and built the element map by the time this runs.
import { callCommand, listenEvent, shellBackdropBlur } from './bridge.js';
import { elements, pageState } from './state.js';
import { drawMiniFocusLine, drawTrendChart, redrawCharts, runSplash } from './charts.js';
import { adoptState, formatClock, nowSeconds } from './render.js';
import { initControls, initTabs } from './controls.js';
import { checkForUpdates } from './update.js';
import { initMotion } from './motion.js';

const NO_BACKDROP_BLUR_CLASS = 'no-backdrop-blur';

// The text is set once per block and never ticks: the overlay has no timer.
export function showBlockingOverlay() {
  elements.blockingOverlay.classList.add('active');
  const now = nowSeconds();
  elements.overlayTimer.textContent =
    pageState && pageState.cooldown_until > now
      ? `Cooldown: ${formatClock(pageState.cooldown_until - now)} left`
      : 'Focus Shield Active';
}

async function startPage() {
  runSplash();
  initTabs();
  initControls();
  drawMiniFocusLine();
  drawTrendChart();

  let initial;
  try {
    initial = { state: await callCommand('get_state') };
  } catch (error) {
    // Go on without a state; the first state-updated fills it.
    console.error('Error fetching initial state:', error);
  }
  if (initial) adoptState(initial.state);

  // Registered only now: events before the first state are not needed.
  await listenEvent('state-updated', (event) => adoptState(event.payload));
  await listenEvent('block-triggered', () => showBlockingOverlay());
  checkForUpdates();
}

// Where the web view paints no backdrop blur (WebKitGTK without GL compositing, as the shell
// says), the pop-ups' backdrops are darker, so the sharp page behind them does not show through.
function followBackdropBlur() {
  const root = document.documentElement;
  const unblurred = shellBackdropBlur() === false;
  if (root.classList.contains(NO_BACKDROP_BLUR_CLASS) !== unblurred) root.classList.toggle(NO_BACKDROP_BLUR_CLASS, unblurred);
}

window.addEventListener('resize', redrawCharts);
window.addEventListener('kalvoshell:backdropblur', followBackdropBlur);
followBackdropBlur();
initMotion();
startPage();
