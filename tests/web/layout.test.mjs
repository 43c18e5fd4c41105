// Every tab's body scrolls when its cards are taller than the window: no card is squeezed
// below its own height and cut off.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { distDir, openPage, serveDir, useBrowser } from './lib/page.mjs';

const shared = useBrowser(() => serveDir(distDir), { before, after });

test('tab bodies scroll instead of cutting their cards', async () => {
  const { page, context } = await openPage(shared.browser, shared.server.origin, { clock: true });
  await page.clock.runFor(7000);  // past the splash
  const squeezed = [];
  const tabs = await page.locator('.nav-item').count();
  for (let i = 0; i < tabs; i++) {
    await page.evaluate((n) => document.querySelectorAll('.nav-item')[n].click(), i);
    await page.clock.runFor(100);
    squeezed.push(...await page.evaluate(() => [...document.querySelectorAll('.tab-content.active .scroll-container > *')]
      .filter((card) => card.clientHeight < card.scrollHeight)
      .map((card) => `${card.closest('.tab-content').id}: ${card.className}`)));
  }
  assert.deepEqual(squeezed, []);
  await context.close();
});
