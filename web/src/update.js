// Update check: compares this build with the maker's published manifest and
// offers (or requires) a newer build in the update modal.
import { bridgePresent, callCommand } from './bridge.js';

export const VERSION_CODE = 1;
export const VERSION_NAME = __KALVO_VERSION__; // the program's version, set by the build

const BUNDLE_ID = 'com.tavrine.kalvo';

// Chosen at build time (VITE_UPDATE_SERVER) so tests and staging builds can
// point the page at their own manifest server.
export const UPDATE_SERVER = (import.meta.env.VITE_UPDATE_SERVER || 'https://tavrine.com').replace(/\/+$/, '');

export const UPDATE_MANIFEST_PATHS = [
  '/products/Kalvo/update.json',
  '/products/kalvo/update.json',
  '/products/orvane/update.json',
];

export const DEFAULT_DOWNLOAD_URL = `${UPDATE_SERVER}/products/Kalvo/downloads`;

const MOCK_UPDATE_ENTRY = {
  latestVersionCode: 4,
  latestVersionName: '1.0.3',
  minimumVersionCode: 1,
  updateUrl: DEFAULT_DOWNLOAD_URL,
  forceUpdate: true,
  latestChangelog: {
    version: 'v1.0.3',
    date: '2026-06-12',
    notes: ['fixed some known issues such as website restriction card disappearing .'],
  },
};

let downloadUrl = DEFAULT_DOWNLOAD_URL;

function platformKey() {
  const agent = navigator.userAgent.toLowerCase();
  if (agent.includes('win')) return 'windows';
  if (agent.includes('mac')) return 'macos';
  if (agent.includes('android')) return 'android';
  if (agent.includes('linux')) return 'linux';
  return 'windows';
}

async function fetchManifestEntry(platform) {
  const query = `?package=${BUNDLE_ID}&versionCode=${VERSION_CODE}&versionName=${VERSION_NAME}&t=${Date.now()}`;
  for (const path of UPDATE_MANIFEST_PATHS) {
    const address = UPDATE_SERVER + path;
    try {
      const response = await fetch(address + query, { credentials: 'omit' });
      if (!response.ok) continue;
      const manifest = await response.json();
      // A JSON null body throws here and counts as a failed attempt.
      const entry = manifest[platform] || manifest.windows || manifest.desktop || manifest.android;
      if (entry) return entry;
    } catch (error) {
      console.warn(`Failed to fetch update manifest from ${address}:`, error);
    }
  }
  return null;
}

// parseInt on purpose: the manifest may give codes as text such as "3".
function versionCode(value, fallback) {
  return parseInt(value) || fallback;
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

function setDisplay(id, display) {
  const element = document.getElementById(id);
  if (element) element.style.display = display;
}

// The manifest comes from the network: however many notes it lists and however long they
// are, the modal shows a short list that lays out at once.
export const MAX_UPDATE_NOTES = 20;
export const MAX_NOTE_LENGTH = 500;

// The first MAX_NOTE_LENGTH characters (whole code points) and an ellipsis when cut.
function boundedNote(note) {
  const text = String(note);
  if (text.length <= MAX_NOTE_LENGTH) return text;
  const kept = Array.from(text.slice(0, MAX_NOTE_LENGTH * 2)).slice(0, MAX_NOTE_LENGTH).join('');
  return kept.length < text.length ? `${kept}\u2026` : kept;
}

function fillNotes(entry) {
  const list = document.getElementById('update-changelog-list');
  const section = document.getElementById('update-changelog-section');
  if (!list || !section) return;
  list.replaceChildren();
  const changelog = entry.latestChangelog;
  let notes = [];
  if (changelog && Array.isArray(changelog.notes) && changelog.notes.length > 0) {
    notes = changelog.notes.slice(0, MAX_UPDATE_NOTES);
  } else if (entry.releaseNotes) {
    notes = [entry.releaseNotes];
  }
  section.style.display = notes.length > 0 ? 'flex' : 'none';
  for (const note of notes) {
    const item = document.createElement('li');
    item.textContent = boundedNote(note);
    list.append(item);
  }
}

export async function checkForUpdates() {
  const modal = document.getElementById('update-modal');
  if (!modal) return;
  const entry = bridgePresent ? await fetchManifestEntry(platformKey()) : MOCK_UPDATE_ENTRY;
  if (!entry) {
    console.log('No update manifest found or server unreachable.');
    return;
  }

  const latest = versionCode(entry.latestVersionCode, VERSION_CODE);
  const minimum = versionCode(entry.minimumVersionCode, 1);
  const latestName = entry.latestVersionName || VERSION_NAME;
  downloadUrl = entry.updateUrl || DEFAULT_DOWNLOAD_URL;
  const force = entry.forceUpdate === true;

  if (!(latest > VERSION_CODE || minimum > VERSION_CODE)) {
    modal.classList.remove('active');
    return;
  }
  const required = minimum > VERSION_CODE || force;
  setText('update-title', required ? 'Update Required' : 'Update Available');
  setText(
    'update-desc',
    required
      ? 'A newer Kalvo PC build is required to continue. Update to continue using the app.'
      : 'A new version of Kalvo PC is available. Update to get the latest features and bug fixes.',
  );
  setText('update-installed-ver', `v${VERSION_NAME} (${VERSION_CODE})`);
  setText('update-latest-ver', `v${latestName} (${latest})`);
  setDisplay('btn-close-update-modal', required ? 'none' : 'block');
  setDisplay('btn-update-exit-app', required ? 'inline-block' : 'none');
  fillNotes(entry);
  modal.classList.add('active');
}

// Wired once by initControls.
export function initUpdateModal() {
  const modal = document.getElementById('update-modal');
  const updateNow = document.getElementById('btn-update-now');
  const checkAgain = document.getElementById('btn-update-check-again');
  const exitApp = document.getElementById('btn-update-exit-app');
  const close = document.getElementById('btn-close-update-modal');

  updateNow?.addEventListener('click', () => {
    callCommand('open_url', { url: downloadUrl }).catch(() => {});
  });
  checkAgain?.addEventListener('click', async () => {
    const label = checkAgain.textContent;
    checkAgain.disabled = true;
    checkAgain.textContent = 'Checking...';
    try {
      await checkForUpdates();
    } finally {
      checkAgain.disabled = false;
      checkAgain.textContent = label;
    }
  });
  exitApp?.addEventListener('click', () => {
    callCommand('exit_app').catch(() => {});
  });
  close?.addEventListener('click', () => modal?.classList.remove('active'));
}
