import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const patternsFile = fileURLToPath(new URL('../config/patterns.json', import.meta.url));
const projectFile = fileURLToPath(new URL('../CMakeLists.txt', import.meta.url));

// The program's version has one home, the project's version in CMakeLists.txt, which the
// packaged configuration is built with too.
export function packagedVersion() {
  const found = /^project\(\s*kalvo\s+VERSION\s+(\d+\.\d+\.\d+)\b/m.exec(readFileSync(projectFile, 'utf8'));
  if (!found) throw new Error(`no project(kalvo VERSION x.y.z) in ${projectFile}`);
  return found[1];
}

// The markup's TikTok chip takes its host from the same table the core and the script use,
// and its Settings tab the program's version.
function patternTable() {
  return {
    name: 'kalvo-pattern-table',
    transformIndexHtml(html) {
      const { tiktok } = JSON.parse(readFileSync(patternsFile, 'utf8'));
      return html.replaceAll('%KALVO_TIKTOK_HOST%', tiktok).replaceAll('%KALVO_VERSION%', packagedVersion());
    },
  };
}

export default defineConfig({
  plugins: [patternTable()],
  // The update check reports the same version.
  define: { __KALVO_VERSION__: JSON.stringify(packagedVersion()) },
  // The script imports ../config/patterns.json, outside this folder.
  server: { fs: { allow: ['..'] } },
  build: {
    // One script for the whole page: no preload helper, no split chunks.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: { output: { manualChunks: undefined } },
  },
});
