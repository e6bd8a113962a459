// The viewer page in a real browser: zentrova-cli --viewer makes a pyramid of a bitmap with
// four coloured quadrants and a black marker; Debian's chromium (headless, driven by
// playwright-core) opens index.html over file://, waits until the viewer reports every tile in
// view loaded, and the screenshot must show the image the right way up and round, framed, with
// every request the page made staying inside the output folder. Then it zooms to full
// resolution on the marker, which needs the top level's tiles.
//
// Usage: node viewer_test.mjs ZENTROVA_CLI
import { chromium } from "playwright-core";
import { PNG } from "pngjs";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const cli = process.argv[2];
const width = 2000, height = 1400; // a grid of 8 x 8 cells, levels 0 to 3
const marker = { x: 200, y: 150, side: 160 }; // black, inside the red top-left quadrant
const quadrants = [
  { name: "top left, red", x: 0.25, y: 0.25, rgb: [255, 0, 0] },
  { name: "top right, green", x: 0.75, y: 0.3, rgb: [0, 255, 0] }, // below the navigator
  { name: "bottom left, blue", x: 0.25, y: 0.75, rgb: [0, 0, 255] },
  { name: "bottom right, yellow", x: 0.75, y: 0.75, rgb: [255, 255, 0] },
];

function sourcePixel(x, y) {
  if (x >= marker.x && x < marker.x + marker.side && y >= marker.y && y < marker.y + marker.side)
    return [0, 0, 0];
  const right = x >= width / 2, bottom = y >= height / 2;
  return quadrants[(bottom ? 2 : 0) + (right ? 1 : 0)].rgb;
}

// A bottom-up 24-bit BMP, as most producers write it.
function writeBmp(file) {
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

function near(actual, expected, tolerance) {
  return actual.every((value, k) => Math.abs(value - expected[k]) <= tolerance);
}

async function viewerSettled(page) {
  await page.waitForFunction(() => document.documentElement.dataset.tilesLoaded === "true",
                             null, { timeout: 60000 });
  // Loaded tiles are drawn on the next animation frames.
  await page.evaluate(() => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(done))));
}

async function pixels(page) {
  const png = PNG.sync.read(await page.screenshot());
  return (x, y) => {
    const at = 4 * (Math.round(y) * png.width + Math.round(x));
    return [png.data[at], png.data[at + 1], png.data[at + 2]];
  };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-viewer-"));
try {
  const source = path.join(work, "quadrants.bmp");
  const out = path.join(work, "out");
  writeBmp(source);
  execFileSync(cli, ["--quiet", "--viewer", "--output", out, source], { stdio: "inherit" });

  // The browser's own files go to the test's folder, never the user's.
  const home = path.join(work, "home");
  fs.mkdirSync(home);
  const browser = await chromium.launch({
    executablePath: process.env.ZENTROVA_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
           XDG_CACHE_HOME: path.join(home, ".cache") },
  });
  try {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const requests = [];
    context.on("request", (request) => requests.push(request.url()));
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto("file://" + path.join(out, "index.html"));
    await viewerSettled(page);

    assert.equal(await page.title(), "quadrants.bmp");
    assert.match(await page.textContent("#caption"), /quadrants\.bmp\s*2000 × 1400 pixels/);

    // Framed at start: the image's extent fills the view's width (its aspect is wider than the
    // view's) and is centred in the height below the 28-pixel caption.
    const view = { top: 28, width: 800, height: 572 };
    const scale = view.width / width;
    const top = view.top + (view.height - height * scale) / 2;
    const screen = (x, y) => [x * scale, top + y * scale];
    let pixel = await pixels(page);
    for (const quadrant of quadrants) {
      const [x, y] = screen(quadrant.x * width, quadrant.y * height);
      assert.ok(near(pixel(x, y), quadrant.rgb, 24),
                `${quadrant.name} at ${x},${y} shows ${pixel(x, y)}`);
    }
    const [mx, my] = screen(marker.x + marker.side / 2, marker.y + marker.side / 2);
    assert.ok(near(pixel(mx, my), [0, 0, 0], 24), `the marker at ${mx},${my} shows ${pixel(mx, my)}`);
    // Just outside the image's extent: the page's background or the grid's padding, not image.
    const [, below] = screen(width / 2, height);
    assert.ok(!near(pixel(200, below + 4), [0, 0, 255], 60), "the view is framed on the image");

    // Full resolution on the marker's centre, then twice beyond.
    for (const zoom of [1, 4]) {
      await page.evaluate(([x, y, zoom]) => {
        const item = viewer.world.getItemAt(0);
        viewer.viewport.panTo(item.imageToViewportCoordinates(x, y), true);
        viewer.viewport.zoomTo(item.imageToViewportZoom(zoom), null, true);
      }, [marker.x + marker.side / 2, marker.y + marker.side / 2, zoom]);
      await viewerSettled(page);
      pixel = await pixels(page);
      assert.ok(near(pixel(400, 28 + 286), [0, 0, 0], 24), `zoom ${zoom}: centre ${pixel(400, 314)}`);
      assert.ok(near(pixel(400 + 80 * zoom + 20, 28 + 286), [255, 0, 0], 24),
                `zoom ${zoom}: right of the marker ${pixel(400 + 80 * zoom + 20, 314)}`);
    }

    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tileErrors), "0");
    const prefix = "file://" + out + "/";
    const outside = requests.filter((url) => !url.startsWith(prefix));
    assert.deepEqual(outside, [], "requests outside the output folder");
    const levels = new Set(requests.map((url) => url.match(/Segment_(\d+)_/)?.[1]).filter(Boolean));
    assert.ok(levels.has("3") && levels.size >= 2, `tile levels requested: ${[...levels]}`);
    console.log(`viewer test passed: ${requests.length} requests, all inside ${out}; ` +
                `tile levels ${[...levels].sort().join(", ")}`);
  } finally {
    await browser.close();
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
