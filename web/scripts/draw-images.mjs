// Renders the page's images from our own SVG sources (images-src/NAME.svg) to
// public/images/NAME.png at the pixel size each SVG declares. Text in the sources (the
// setup guide's browser pictures) uses Liberation Sans or DejaVu Sans from Debian.
// Usage: node scripts/draw-images.mjs [NAME ...]
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Resvg } from '@resvg/resvg-js';

const web = fileURLToPath(new URL('..', import.meta.url));
const sources = path.join(web, 'images-src');
const output = path.join(web, 'public', 'images');

const wanted = process.argv.slice(2);
const names = readdirSync(sources)
  .filter((file) => file.endsWith('.svg'))
  .map((file) => file.slice(0, -4))
  .filter((name) => wanted.length === 0 || wanted.includes(name));

for (const name of names) {
  const svg = readFileSync(path.join(sources, `${name}.svg`), 'utf8');
  const resvg = new Resvg(svg, {
    fitTo: { mode: 'original' },
    font: { loadSystemFonts: true, defaultFontFamily: 'Liberation Sans' },
  });
  const image = resvg.render();
  const png = image.asPng();
  writeFileSync(path.join(output, `${name}.png`), png);
  console.log(`${name}.png ${image.width}x${image.height} ${png.length} bytes`);
}
