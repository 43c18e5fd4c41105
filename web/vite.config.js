import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const patternsFile = fileURLToPath(new URL('../config/patterns.json', import.meta.url));

// The markup's TikTok chip takes its host from the same table the core and the script use.
function patternTable() {
  return {
    name: 'kalvo-pattern-table',
    transformIndexHtml(html) {
      const { tiktok } = JSON.parse(readFileSync(patternsFile, 'utf8'));
      return html.replaceAll('%KALVO_TIKTOK_HOST%', tiktok);
    },
  };
}

export default defineConfig({
  plugins: [patternTable()],
  // The script imports ../config/patterns.json, outside this folder.
  server: { fs: { allow: ['..'] } },
  build: {
    // One script for the whole page: no preload helper, no split chunks.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: { output: { manualChunks: undefined } },
  },
});
