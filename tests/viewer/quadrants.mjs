// The picture the browser tests cut and look at, and how they look: a 2000 x 1400 bitmap of four
// coloured quadrants with a black marker in the red one, Debian's chromium to look with, a
// loopback HTTP server to serve the pyramids from, and the page's settling, screenshots and
// views compared.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";
import fs from "node:fs";
import http from "node:http";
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

// Serves Root on a free loopback port; counts what it could not serve (404) and notes every
// request. A request for one byte range ("Range: bytes=a-b", "bytes=a-" or "bytes=-n"), as a
// viewer of a TIFF sends, is answered with those bytes (206, or 416 past the file's end), unless
// Ranges is false: then the whole file comes back, as from Python's http.server.
export function serve(root, { ranges = true } = {}) {
  const missing = [], requests = [];
  const types = { ".html": "text/html", ".js": "text/javascript", ".json": "application/json",
                  ".dzi": "application/xml", ".jpg": "image/jpeg", ".png": "image/png",
                  ".tif": "image/tiff", ".webp": "image/webp" };
  const server = http.createServer((request, response) => {
    requests.push({ url: request.url, range: request.headers.range });
    if (request.url === "/favicon.ico") // the browser's own, not the viewer's
      return response.writeHead(204).end();
    const file = path.join(root, decodeURIComponent(new URL(request.url, "http://x").pathname));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      missing.push(request.url);
      response.writeHead(404).end();
      return;
    }
    const size = fs.statSync(file).size;
    const headers = { "Content-Type": types[path.extname(file)] || "application/octet-stream",
                      "Access-Control-Allow-Origin": "*" };
    const range = ranges && /^bytes=(\d*)-(\d*)$/.exec(request.headers.range || "");
    if (!range || (range[1] === "" && range[2] === "")) {
      response.writeHead(200, { ...headers, "Content-Length": size });
      fs.createReadStream(file).pipe(response);
      return;
    }
    const start = range[1] === "" ? Math.max(0, size - Number(range[2])) : Number(range[1]);
    const end = range[1] === "" || range[2] === "" ? size - 1 : Math.min(Number(range[2]), size - 1);
    if (start >= size || start > end) {
      response.writeHead(416, { ...headers, "Content-Range": `bytes */${size}` }).end();
      return;
    }
    response.writeHead(206, { ...headers, "Content-Range": `bytes ${start}-${end}/${size}`,
                              "Content-Length": end - start + 1 });
    fs.createReadStream(file, { start, end }).pipe(response);
  });
  return new Promise((ready) => server.listen(0, "127.0.0.1", () =>
    ready({ server, missing, requests, origin: `http://127.0.0.1:${server.address().port}` })));
}

// The page's view, 1000 x 600 pixels with the caption on top.
export const view = { top: 28, width: 1000, height: 572 };

// Opens Url in a page of its own, hands the page to Look, and checks that no request failed and
// the page threw nothing; what Look returned.
export async function openPage(browser, url, look) {
  const context = await browser.newContext({ viewport: { width: view.width, height: 600 } });
  const failed = [], errors = [];
  context.on("requestfailed", (request) => failed.push(request.url()));
  const page = await context.newPage();
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(url);
  const seen = await look(page);
  assert.deepEqual(errors, [], `${url}: page errors`);
  assert.deepEqual(failed, [], `${url}: failed requests`);
  await context.close();
  return seen;
}

// The page's views (views), once every tile in them has loaded without an error.
export async function loadedViews(page) {
  const shots = await views(page);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.tileErrors), "0",
               `${page.url()}: tiles that did not load`);
  return shots;
}

// The columns and rows of the picture where its colour changes: the quadrants' and the marker's
// edges.
export const colourEdges = { xs: [marker.x, marker.x + marker.side, width / 2],
                             ys: [marker.y, marker.y + marker.side, height / 2] };

// Where the viewer on the page shows the picture's columns Xs and rows Ys, in the page's pixels.
async function onScreen(page, { xs, ys }) {
  return page.evaluate(([xs, ys]) => {
    const item = viewer.world.getItemAt(0), box = viewer.element.getBoundingClientRect();
    const at = (x, y) => viewer.viewport.pixelFromPoint(item.imageToViewportCoordinates(x, y), true);
    return { xs: xs.map((x) => box.left + at(x, 0).x), ys: ys.map((y) => box.top + at(0, y).y) };
  }, [xs, ys]);
}

// The view at home and at full resolution on the image's bottom-right corner, without the
// viewer's buttons and small map, which fade in and out on their own time; each with where it
// shows the picture's colour edges (colourEdges).
export async function views(page) {
  await page.waitForFunction(() => typeof viewer !== "undefined" && viewer.world.getItemCount() > 0);
  await page.evaluate(() => {
    for (const control of viewer.controls)
      control.setVisible(false);
    viewer.navigator.element.style.visibility = "hidden";
  });
  await viewerSettled(page);
  const home = { ...await screenshot(page), colourEdges: await onScreen(page, colourEdges) };
  await zoomToPixel(page, width - 1, height - 1);
  await viewerSettled(page);
  const corner = { ...await screenshot(page), colourEdges: await onScreen(page, colourEdges) };
  return { home, corner };
}

// Where the image lies on the screen at home: its extent fills the view's height, centred.
export function homeRect() {
  const scale = Math.min(view.width / width, view.height / height);
  const left = (view.width - width * scale) / 2, top = view.top + (view.height - height * scale) / 2;
  return { left, top, right: left + width * scale, bottom: top + height * scale };
}

// Where the image lies on the screen at full resolution on its bottom-right corner: that corner
// at the view's bottom right, the rest of the image past the view's top and left.
export const cornerRect = { left: -99, top: -99, right: view.width - 1, bottom: view.top + view.height - 1 };

// Whether page pixel (x, y) lies within Distance of one of the columns Xs or rows Ys.
export function nearLines({ xs, ys }, distance) {
  return (x, y) => xs.some((at) => Math.abs(x - at) <= distance) ||
                   ys.some((at) => Math.abs(y - at) <= distance);
}

// Pixels that differ by more than Tolerance in a channel, but within Edge pixels of the image's
// edges (Rect) and those Skip(x, y) names.
export function differences(a, b, rect, { edge = 3, tolerance = 40, skip = () => false } = {}) {
  const nearEdge = nearLines({ xs: [rect.left, rect.right], ys: [rect.top, rect.bottom] }, edge);
  let count = 0, first = "";
  for (let y = view.top; y < a.png.height; ++y)
    for (let x = 0; x < a.png.width; ++x) {
      if (nearEdge(x, y) || skip(x, y))
        continue;
      const p = a.pixel(x, y), q = b.pixel(x, y);
      if (p.some((value, k) => Math.abs(value - q[k]) > tolerance)) {
        if (!count)
          first = `${x},${y}: ${p} against ${q}`;
        ++count;
      }
    }
  return { count, first };
}

// The page zentrova-cli wrote for Folder, with OpenSeadragon opening Source (a URL) in place of
// the description passed inline: the same page around the library's own tile source. Returns the
// new page's name in Folder.
export function pageOpening(folder, source) {
  const page = fs.readFileSync(path.join(folder, "index.html"), "utf8");
  const served = page.replace("tileSources: tileSource(),", `tileSources: ${JSON.stringify(source)},`);
  assert.notEqual(served, page, "the page names its tile source where the test expects it");
  fs.writeFileSync(path.join(folder, "served.html"), served);
  return "served.html";
}

// Opens each of Cases ([name, url]) and asserts that it shows Reference's views (of openPage with
// loadedViews): at home, away from the image's edges, where a padded pyramid's padding shows
// through its lower levels, and at the corner. Looked at by Open(url).
export async function assertSameViews(open, reference, cases, referenceName) {
  for (const [name, url] of cases) {
    const shots = await open(url);
    const atHome = differences(shots.home, reference.home, homeRect());
    assert.equal(atHome.count, 0, `${name}, at home: ${atHome.count} pixels differ, ${atHome.first}`);
    const atCorner = differences(shots.corner, reference.corner, cornerRect);
    assert.equal(atCorner.count, 0, `${name}, at the corner: ${atCorner.count} pixels differ, ` +
                 atCorner.first);
    console.log(`${name}: the same view as the ${referenceName}'s, at home and at the corner`);
  }
}
