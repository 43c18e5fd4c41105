// The page's four canvases and the splash sequence. Every drawing repaints its canvas from
// scratch out of pageState, trendRange and currentTab. A chart whose canvas already shows
// the same picture at the same size is left alone: states arrive every 400 ms and seldom
// change what a chart shows, and repainting a canvas costs a paint of the window.
import { currentTab, pageState, trendRange } from './state.js';

export const WEEKDAY_LABELS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const PLACEHOLDER_HISTORY = [14, 8, 22, 11, 28, 4, 12];

const MINT = 'rgb(31, 244, 218)';
const MUTED = 'rgb(139, 156, 178)';
const MINI_FOCUS_HEIGHTS = [18, 15, 20, 14, 22, 12, 6];
const TREND_SERIES = {
  30: { labels: ['Week 1', 'Week 2', 'Week 3', 'Week 4'], values: [70, 82, 75, 92] },
  365: { labels: ['Jan', 'Mar', 'May', 'Jul', 'Sep', 'Nov'], values: [65, 70, 80, 75, 85, 79] },
};

const SPLASH_EXIT_MS = 5600;
const SPLASH_FADE_MS = 720;

let splashFrame = null;

// What each canvas shows: the inputs of its last drawing, by canvas.
const drawn = new WeakMap();

function alreadyShows(canvas, picture) {
  if (drawn.get(canvas) === picture) return true;
  drawn.set(canvas, picture);
  return false;
}

function forgetPictures(ids) {
  for (const id of ids) {
    const canvas = document.getElementById(id);
    if (canvas) drawn.delete(canvas);
  }
}

// A picture drawn before the page's fonts arrived has its labels in a fallback font.
document.fonts?.addEventListener?.('loadingdone', () => {
  forgetPictures(['analytics-bar-chart', 'focus-trend-canvas']);
  redrawCharts();
});

// Monday-first block counts; a history of any other length than seven is not trusted.
export function weeklyValues() {
  const history = pageState?.weekly_history;
  return Array.isArray(history) && history.length === 7 ? history : PLACEHOLDER_HISTORY;
}

// Day score: 100 − 3.5 per block, halves rounded up, held to 30..100.
export function focusScore(blocks) {
  return Math.min(100, Math.max(30, Math.round(100 - 3.5 * blocks)));
}

// Charts of hidden tabs are left alone; the shown tab's are repainted.
export function redrawCharts() {
  if (currentTab === 'dashboard') {
    drawMiniFocusLine();
    drawTrendChart();
  } else if (currentTab === 'analytics') {
    drawBarChart();
  }
}

// For a tab that has just been shown. A canvas that was not displayed may come back blank:
// WebKit with GL compositing drops the picture of a layer that leaves the layout, whatever
// the canvas's buffer holds. So the shown tab's charts are painted again, not only when their
// inputs or size change.
export function redrawShownCharts() {
  forgetPictures(['mini-focus-line-canvas', 'focus-trend-canvas', 'analytics-bar-chart']);
  redrawCharts();
}

export function runSplash() {
  startSplashWaves();
  const splash = document.getElementById('splash-screen');
  if (!splash) return;
  setTimeout(() => {
    splash.classList.add('exit');
    const root = document.querySelector('.app-root');
    if (root) root.style.display = 'flex';
    // The charts could not be drawn while the root was hidden; paint them now rather than
    // wait for the next state, which mock mode never sends.
    redrawShownCharts();
    setTimeout(() => {
      splash.style.display = 'none';
      if (splashFrame !== null) cancelAnimationFrame(splashFrame);
    }, SPLASH_FADE_MS);
  }, SPLASH_EXIT_MS);
}

export function startSplashWaves() {
  const canvas = document.getElementById('splash-canvas');
  if (!canvas) return;
  const fit = () => {
    canvas.width = window.innerWidth;
    canvas.height = window.innerHeight;
  };
  fit();
  window.addEventListener('resize', fit);
  const ctx = canvas.getContext('2d');
  let phase = 0;
  const frame = () => {
    const { width: w, height: h } = canvas;
    ctx.clearRect(0, 0, w, h);
    const centre = 0.35 * h;
    const spread = Math.min(0.285 * w, 0.135 * h);
    const step = Math.max(7, w / 70);
    for (let k = 0; k < 4; k++) {
      const amplitude = 12 + 5 * k;
      const base = centre + spread * (0.28 + 0.045 * k);
      ctx.beginPath();
      for (let x = -24, first = true; x <= w + 24; x += step, first = false) {
        const y = base + amplitude * Math.sin((3.2 * Math.PI * x) / w + phase + 0.8 * k);
        if (first) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      }
      const gradient = ctx.createLinearGradient(0, base, w, base);
      gradient.addColorStop(0, 'rgba(0,0,0,0)');
      gradient.addColorStop(0.2, `rgba(155,70,255,${0.35 - 0.07 * k})`);
      gradient.addColorStop(0.8, `rgba(31,244,218,${0.4 - 0.08 * k})`);
      gradient.addColorStop(1, 'rgba(0,0,0,0)');
      ctx.strokeStyle = gradient;
      ctx.lineWidth = k === 0 ? 2 : 1;
      ctx.stroke();
    }
    phase += 0.02;
    splashFrame = requestAnimationFrame(frame);
  };
  frame();
}

// Sizes the buffer to the laid-out size; null while the canvas is missing or not laid out,
// or when it already shows this picture (the inputs of the drawing) at this size.
function fittedContext(id, picture) {
  const canvas = document.getElementById(id);
  if (!canvas || canvas.clientWidth === 0 || canvas.clientHeight === 0) return null;
  if (alreadyShows(canvas, `${canvas.clientWidth}x${canvas.clientHeight} ${picture}`)) return null;
  canvas.width = canvas.clientWidth;
  canvas.height = canvas.clientHeight;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  return ctx;
}

function topRoundedBar(ctx, x, y, w, h, radius) {
  ctx.beginPath();
  if (ctx.roundRect) ctx.roundRect(x, y, w, h, [radius, radius, 0, 0]);
  else ctx.rect(x, y, w, h);
}

export function drawBarChart() {
  const values = weeklyValues();
  const ctx = fittedContext('analytics-bar-chart', values.join());
  if (!ctx) return;
  const { width: W, height: H } = ctx.canvas;
  const top = Math.max(...values, 10);
  const margin = 30;
  const base = H - margin;
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.05)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(margin, base);
  ctx.lineTo(W - margin, base);
  ctx.stroke();

  const slot = (W - 2 * margin) / 7;
  const barWidth = Math.min(24, slot / 2);
  ctx.textAlign = 'center';
  values.forEach((value, day) => {
    const h = ((H - 2 * margin) * value) / top;
    const x = margin + day * slot + (slot - barWidth) / 2;
    const y = base - h;
    ctx.save();
    const fill = ctx.createLinearGradient(x, y, x, base);
    fill.addColorStop(0, MINT);
    fill.addColorStop(1, 'rgba(155, 70, 255, 0.05)');
    ctx.fillStyle = fill;
    ctx.shadowColor = 'rgba(31, 244, 218, 0.4)';
    ctx.shadowBlur = 10;
    topRoundedBar(ctx, x, y, barWidth, h, 6);
    ctx.fill();
    ctx.restore();

    ctx.fillStyle = MUTED;
    ctx.font = '500 10px Outfit, sans-serif';
    ctx.fillText(WEEKDAY_LABELS[day], x + barWidth / 2, base + 16);
    if (value > 0) {
      ctx.fillStyle = 'rgba(255, 255, 255, 0.9)';
      ctx.font = '600 10px Outfit, sans-serif';
      ctx.fillText(String(value), x + barWidth / 2, y - 6);
    }
  });
}

function trendSeries() {
  if (trendRange === '7') {
    return { labels: WEEKDAY_LABELS, values: weeklyValues().map(focusScore) };
  }
  return TREND_SERIES[trendRange === '30' ? 30 : 365];
}

// Quadratic curves through the midpoints, then straight to the last point.
function smoothThrough(ctx, points) {
  for (let i = 0; i < points.length - 1; i++) {
    const [x, y] = points[i];
    const [nx, ny] = points[i + 1];
    ctx.quadraticCurveTo(x, y, (x + nx) / 2, (y + ny) / 2);
  }
  const [lx, ly] = points[points.length - 1];
  ctx.lineTo(lx, ly);
}

export function drawTrendChart() {
  const { labels, values } = trendSeries();
  const ctx = fittedContext('focus-trend-canvas', `${labels.join()} ${values.join()}`);
  if (!ctx) return;
  const { width: W, height: H } = ctx.canvas;
  const n = values.length;
  const badge = document.querySelector('.trend-badge');
  if (badge) badge.textContent = `${values[n - 1]}%`;

  const plotHeight = H - 50;
  const zero = H - 30;
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.03)';
  ctx.lineWidth = 1;
  for (let r = 0; r <= 4; r++) {
    const y = 20 + (plotHeight * r) / 4;
    ctx.beginPath();
    ctx.moveTo(20, y);
    ctx.lineTo(W - 20, y);
    ctx.stroke();
  }

  const points = values.map((value, i) => [
    20 + ((W - 40) * i) / (n - 1),
    zero - (plotHeight * value) / 100,
  ]);

  ctx.beginPath();
  ctx.moveTo(...points[0]);
  smoothThrough(ctx, points);
  ctx.strokeStyle = MINT;
  ctx.lineWidth = 3;
  ctx.shadowColor = 'rgba(31, 244, 218, 0.45)';
  ctx.shadowBlur = 10;
  ctx.stroke();
  ctx.shadowBlur = 0;

  ctx.beginPath();
  ctx.moveTo(points[0][0], zero);
  ctx.lineTo(...points[0]);
  smoothThrough(ctx, points);
  ctx.lineTo(points[n - 1][0], zero);
  ctx.closePath();
  const area = ctx.createLinearGradient(0, 20, 0, zero);
  area.addColorStop(0, 'rgba(31, 244, 218, 0.25)');
  area.addColorStop(0.5, 'rgba(155, 70, 255, 0.08)');
  area.addColorStop(1, 'rgba(0, 0, 0, 0)');
  ctx.fillStyle = area;
  ctx.fill();

  ctx.textAlign = 'center';
  points.forEach(([x, y], i) => {
    ctx.beginPath();
    ctx.arc(x, y, 8, 0, 2 * Math.PI);
    ctx.fillStyle = 'rgba(31, 244, 218, 0.25)';
    ctx.fill();
    ctx.beginPath();
    ctx.arc(x, y, 3.5, 0, 2 * Math.PI);
    ctx.fillStyle = '#ffffff';
    ctx.shadowColor = MINT;
    ctx.shadowBlur = 6;
    ctx.fill();
    ctx.shadowBlur = 0;
    ctx.fillStyle = MUTED;
    ctx.font = '500 9px Outfit, sans-serif';
    ctx.fillText(labels[i], x, H - 4);
  });
}

export function drawMiniFocusLine() {
  const canvas = document.getElementById('mini-focus-line-canvas');
  // Its shape never changes: drawn once.
  if (!canvas || alreadyShows(canvas, `${canvas.width}x${canvas.height}`)) return;
  const { width: W, height: H } = canvas;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, W, H);
  const points = MINI_FOCUS_HEIGHTS.map((y, k) => [(k * W) / 6, y]);

  ctx.beginPath();
  points.forEach(([x, y], k) => (k === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.strokeStyle = MINT;
  ctx.lineWidth = 1.5;
  ctx.shadowColor = 'rgba(31, 244, 218, 0.4)';
  ctx.shadowBlur = 4;
  ctx.stroke();
  ctx.shadowBlur = 0;

  ctx.beginPath();
  ctx.moveTo(0, H);
  points.forEach(([x, y]) => ctx.lineTo(x, y));
  ctx.lineTo(W, H);
  ctx.closePath();
  const fill = ctx.createLinearGradient(0, 0, 0, H);
  fill.addColorStop(0, 'rgba(31, 244, 218, 0.2)');
  fill.addColorStop(1, 'rgba(31, 244, 218, 0)');
  ctx.fillStyle = fill;
  ctx.fill();
}
