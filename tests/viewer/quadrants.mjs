// The picture the browser tests cut and look at, and how they look: a 2000 x 1400 bitmap of four
// coloured quadrants with a black marker in the red one, Debian's chromium to look with, and the
// page's settling and screenshots.
import { chromium } from "playwright-core";
import { PNG } from "pngjs";
import fs from "node:fs";
import path from "node:path";

export const width = 2000, height = 1400; // a grid of 8 x 8 cells, levels 0 to 3
export const marker = { x: 200, y: 150, side: 160 }; // black, inside the red top-left quadrant
export const quadrants = [
  { name: "top left, red", x: 0.25, y: 0.25, rgb: [255, 0, 0] },
  { name: "top right, green", x: 0.75, y: 0.3, rgb: [0, 255, 0] }, // below the navigator
  { name: "bottom left, blue", x: 0.25, y: 0.75, rgb: [0, 0, 255] },
  { name: "bottom right, yellow", x: 0.75, y: 0.75, rgb: [255, 255, 0] },
];

export function sourcePixel(x, y) {
  if (x >= marker.x && x < marker.x + marker.side && y >= marker.y && y < marker.y + marker.side)
    return [0, 0, 0];
  const right = x >= width / 2, bottom = y >= height / 2;
  return quadrants[(bottom ? 2 : 0) + (right ? 1 : 0)].rgb;
}

// A bottom-up 24-bit BMP, as most producers write it.
export function writeBmp(file) {
  const rowSize = Math.ceil((3 * width) / 4) * 4;
  const bytes = Buffer.alloc(54 + rowSize * height);
  bytes.write("BM", 0, "latin1");
  bytes.writeUInt32LE(bytes.length, 2);
  bytes.writeUInt32LE(54, 10);
  bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(width, 18);
  bytes.writeInt32LE(height, 22);
  bytes.writeUInt16LE(1, 26);
  bytes.writeUInt16LE(24, 28);
  bytes.writeUInt32LE(rowSize * height, 34);
  for (let y = 0; y < height; ++y) {
    const row = 54 + (height - 1 - y) * rowSize;
    for (let x = 0; x < width; ++x) {
      const [r, g, b] = sourcePixel(x, y);
      bytes[row + 3 * x] = b;
      bytes[row + 3 * x + 1] = g;
      bytes[row + 3 * x + 2] = r;
    }
  }
  fs.writeFileSync(file, bytes);
}

export const padding = [255, 0, 255];
export const background = [0x1e, 0x1e, 0x1e]; // the page's, around the image

export function near(actual, expected, tolerance) {
  return actual.every((value, k) => Math.abs(value - expected[k]) <= tolerance);
}

// Waits until the view has stopped moving and every tile in view is loaded and drawn.
export async function viewerSettled(page) {
  await page.waitForFunction(() => {
    const viewport = viewer.viewport;
    const now = viewport.getCenter(true), target = viewport.getCenter(false);
    return Math.abs(viewport.getZoom(true) - viewport.getZoom(false)) < 1e-9 &&
      Math.abs(now.x - target.x) < 1e-9 && Math.abs(now.y - target.y) < 1e-9;
  }, null, { timeout: 60000 });
  await page.evaluate(() => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForFunction(() => document.documentElement.dataset.tilesLoaded === "true",
                             null, { timeout: 60000 });
  // Loaded tiles are drawn on the next animation frames.
  await page.evaluate(() => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(done))));
}

export async function screenshot(page) {
  const png = PNG.sync.read(await page.screenshot());
  const pixel = (x, y) => {
    const at = 4 * (Math.round(y) * png.width + Math.round(x));
    return [png.data[at], png.data[at + 1], png.data[at + 2]];
  };
  return { png, pixel };
}

// Every pixel near the padding's colour, as "x,y"; the first few.
export function paddingShown({ png, pixel }) {
  const found = [];
  for (let y = 0; y < png.height; ++y)
    for (let x = 0; x < png.width; ++x)
      if (near(pixel(x, y), padding, 60))
        found.push(`${x},${y}`);
  return { count: found.length, first: found.slice(0, 5) };
}

// The first and last column of row y that is not the page's background.
export function imageColumns({ png, pixel }, y) {
  let left = 0, right = png.width - 1;
  while (left < png.width && near(pixel(left, y), background, 6))
    ++left;
  while (right >= 0 && near(pixel(right, y), background, 6))
    --right;
  return [left, right];
}

// Debian's chromium, headless; its own files go to Work, never the user's.
export async function launchChromium(work) {
  const home = path.join(work, "home");
  fs.mkdirSync(home);
  return chromium.launch({
    executablePath: process.env.ZENTROVA_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
           XDG_CACHE_HOME: path.join(home, ".cache") },
  });
}

// Zooms the viewer on the page to full resolution at image pixel (x, y), at once.
export async function zoomToPixel(page, x, y) {
  await page.evaluate(([x, y]) => {
    const item = viewer.world.getItemAt(0);
    viewer.viewport.panTo(item.imageToViewportCoordinates(x, y), true);
    viewer.viewport.zoomTo(item.imageToViewportZoom(1), null, true);
    viewer.viewport.applyConstraints(true);
  }, [x, y]);
}
