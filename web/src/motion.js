// Holds the page's endless decorative animations still while nobody looks at the window: it
// is meant to sit behind the user's browser all day, and every frame of those animations
// repaints the blurred glass under them.
//
// Whether the window has the focus: the shell says so when it can (page_bridge.md), since
// web views report it to the page unreliably (Edge WebView2 fires no focus event when the
// window is reached by Alt+Tab, and blur-then-focus on clicks inside it). Without the shell
// (a plain browser) the document's own focus is asked.
//
// They also hold still while the user types into a text field: a web view that paints in
// software spends whole frames on them, and the keys would wait behind those frames.
import { shellWindowFocused } from './bridge.js';

export const MOTION_PAUSED_CLASS = 'motion-paused';

function windowFocused() {
  return shellWindowFocused() ?? document.hasFocus();
}

function typing() {
  const active = document.activeElement;
  return active instanceof HTMLTextAreaElement ||
    (active instanceof HTMLInputElement && ['text', 'search', 'url'].includes(active.type));
}

export function updateMotion() {
  const watched = document.visibilityState === 'visible' && windowFocused() && !typing();
  const root = document.documentElement;
  if (root.classList.contains(MOTION_PAUSED_CLASS) === watched) root.classList.toggle(MOTION_PAUSED_CLASS, !watched);
}

export function initMotion() {
  for (const event of ['focus', 'blur']) window.addEventListener(event, updateMotion);
  window.addEventListener('kalvoshell:windowfocus', updateMotion);
  document.addEventListener('visibilitychange', updateMotion);
  for (const event of ['focusin', 'focusout']) document.addEventListener(event, () => queueMicrotask(updateMotion));
  updateMotion();
}
