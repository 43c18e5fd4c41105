// The build output that the program embeds: one page, one module script, one style sheet with
// content-hashed names, the packaged fonts, and the 22 images at their stated sizes.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { distDir } from './lib/page.mjs';

const IMAGES = {
  splash_stage_background: [1024, 682], splash_tile_focus: [320, 320],
  splash_tile_blocked: [320, 320], splash_tile_curious: [320, 320],
  splash_tile_one_reel: [320, 320], splash_brimthale_x: [468, 512], new_shield: [513, 550],
  focus_shield: [1024, 1024], curious: [1024, 1024], one_reel: [1024, 1024],
  stat_blocked: [1254, 1254], stat_time_saved: [1024, 1024], stat_sessions: [1024, 1024],
  app_logo_youtube: [512, 512], app_logo_instagram: [512, 512], app_logo_moj: [512, 512],
  app_logo_facebook: [512, 512], app_logo_tiktok: [512, 512], step1: [1024, 574],
  step2: [1024, 541], step3: [1024, 575], step4: [1024, 572],
};

const hashed = (ext) => new RegExp(`^[A-Za-z0-9_]+(-[A-Za-z0-9_]+)*-[A-Za-z0-9_-]{8}\\.${ext}$`);

test('the build gives one page, one script and one style sheet under /assets/', () => {
  assert.deepEqual(readdirSync(distDir).sort(), ['assets', 'images', 'index.html']);
  const assets = readdirSync(path.join(distDir, 'assets'));
  const scripts = assets.filter((f) => f.endsWith('.js'));
  const sheets = assets.filter((f) => f.endsWith('.css'));
  assert.equal(scripts.length, 1);
  assert.equal(sheets.length, 1);
  assert.match(scripts[0], /^index-[A-Za-z0-9_-]{8}\.js$/);
  assert.match(sheets[0], /^index-[A-Za-z0-9_-]{8}\.css$/);
  const fonts = assets.filter((f) => !scripts.includes(f) && !sheets.includes(f));
  for (const font of fonts) assert.match(font, hashed('woff2'));
  assert.ok(fonts.some((f) => f.startsWith('outfit-latin-800-normal-')));
  assert.ok(fonts.some((f) => f.startsWith('orbitron-latin-900-normal-')));

  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  assert.match(html, new RegExp(`<script type="module" crossorigin src="/assets/${scripts[0]}"></script>`));
  assert.match(html, new RegExp(`<link rel="stylesheet" crossorigin href="/assets/${sheets[0]}">`));
  assert.doesNotMatch(html, /<style|<script>(?!<)/, 'no inline style block or script');
  assert.doesNotMatch(html, /%KALVO_/, 'every build-time placeholder is filled');
});

test('the 22 images are 8-bit RGBA PNGs of the stated sizes', () => {
  const files = readdirSync(path.join(distDir, 'images')).sort();
  assert.deepEqual(files, Object.keys(IMAGES).map((n) => `${n}.png`).sort());
  for (const [name, [width, height]] of Object.entries(IMAGES)) {
    const png = readFileSync(path.join(distDir, 'images', `${name}.png`));
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', name);
    assert.equal(png.subarray(12, 16).toString(), 'IHDR', name);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height], name);
    assert.deepEqual([png[24], png[25]], [8, 6], `${name}: 8-bit RGBA`);
  }
});

test('the page and the style sheet name only images that exist', () => {
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const [sheet] = readdirSync(path.join(distDir, 'assets')).filter((f) => f.endsWith('.css'));
  const css = readFileSync(path.join(distDir, 'assets', sheet), 'utf8');
  const named = new Set([...`${html}${css}`.matchAll(/\/images\/([a-z0-9_]+)\.png/g)].map((m) => m[1]));
  assert.deepEqual([...named].sort(), Object.keys(IMAGES).sort());
  assert.doesNotMatch(css, /https?:\/\//, 'the style sheet loads nothing from outside');
});
