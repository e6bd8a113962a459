// Deep Zoom and IIIF pyramids in real viewers: zentrova-cli cuts the quadrants bitmap as an xyz
// pyramid (the reference), as --layout dzi and as --layout iiif. A loopback HTTP server of the
// test's own serves the folders, and Debian's chromium (headless, driven by playwright-core)
// opens each layout with OpenSeadragon's own tile source for it: the .dzi by its URL, the IIIF
// image by its info.json URL. Each view, at home and at full resolution in the bottom-right
// corner, must match the xyz page's view of the same place but at the image's edges, where the
// xyz pyramid's lower levels mix in its padding; no request may fail or meet a 404. The pages
// zentrova-cli writes for the two layouts (--viewer, opened over file://, the description
// inline) must show the same.
//
// Usage: node layouts_test.mjs ZENTROVA_CLI
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { height, launchChromium, screenshot, viewerSettled, width, writeBmp, zoomToPixel }
  from "./quadrants.mjs";

const cli = process.argv[2];
const view = { top: 28, width: 1000, height: 572 };

// Serves Root on a free loopback port; counts what it could not serve.
function serve(root) {
  const missing = [];
  const types = { ".html": "text/html", ".js": "text/javascript", ".json": "application/json",
                  ".dzi": "application/xml", ".jpg": "image/jpeg", ".png": "image/png" };
  const server = http.createServer((request, response) => {
    if (request.url === "/favicon.ico") // the browser's own, not the viewer's
      return response.writeHead(204).end();
    const file = path.join(root, decodeURIComponent(new URL(request.url, "http://x").pathname));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      missing.push(request.url);
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream",
                              "Access-Control-Allow-Origin": "*" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((ready) => server.listen(0, "127.0.0.1", () =>
    ready({ server, missing, origin: `http://127.0.0.1:${server.address().port}` })));
}

// The view at home and at full resolution on the image's bottom-right corner, without the
// viewer's buttons and small map, which fade in and out on their own time.
async function views(page) {
  await page.waitForFunction(() => typeof viewer !== "undefined" && viewer.world.getItemCount() > 0);
  await page.evaluate(() => {
    for (const control of viewer.controls)
      control.setVisible(false);
    viewer.navigator.element.style.visibility = "hidden";
  });
  await viewerSettled(page);
  const home = await screenshot(page);
  await zoomToPixel(page, width - 1, height - 1);
  await viewerSettled(page);
  return { home, corner: await screenshot(page) };
}

// Where the image lies on the screen at home: its extent fills the view's height, centred.
function homeRect() {
  const scale = Math.min(view.width / width, view.height / height);
  const left = (view.width - width * scale) / 2, top = view.top + (view.height - height * scale) / 2;
  return { left, top, right: left + width * scale, bottom: top + height * scale };
}

// Pixels that differ by more than Tolerance in a channel, but within Edge pixels of the image's
// edges (Rect), where the xyz pyramid's padding shows through its lower levels.
function differences(a, b, rect, edge = 3, tolerance = 40) {
  let count = 0, first = "";
  for (let y = view.top; y < a.png.height; ++y)
    for (let x = 0; x < a.png.width; ++x) {
      const nearEdge = [x - rect.left, rect.right - x, y - rect.top, rect.bottom - y]
        .some((d) => Math.abs(d) <= edge);
      if (nearEdge)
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
// the description passed inline: the same page around the library's own tile source.
function pageOpening(folder, source) {
  const page = fs.readFileSync(path.join(folder, "index.html"), "utf8");
  const served = page.replace("tileSources: tileSource(),", `tileSources: ${JSON.stringify(source)},`);
  assert.notEqual(served, page, "the page names its tile source where the test expects it");
  fs.writeFileSync(path.join(folder, "served.html"), served);
  return "served.html";
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-layouts-"));
const { server, missing, origin } = await serve(work);
try {
  const source = path.join(work, "quadrants.bmp");
  writeBmp(source);
  const cut = (name, ...options) => execFileSync(cli, ["--quiet", "--viewer", ...options,
    "--output", path.join(work, name), source], { stdio: ["ignore", "ignore", "inherit"] });
  cut("xyz");
  cut("dzi", "--layout", "dzi");
  cut("iiif", "--layout", "iiif", "--iiif-id", `${origin}/iiif`);

  const browser = await launchChromium(work);
  try {
    const open = async (url) => {
      const context = await browser.newContext({ viewport: { width: view.width, height: 600 } });
      const failed = [], errors = [];
      context.on("requestfailed", (request) => failed.push(request.url()));
      const page = await context.newPage();
      page.on("pageerror", (error) => errors.push(error.message));
      await page.goto(url);
      const shots = await views(page);
      assert.deepEqual(errors, [], `${url}: page errors`);
      assert.deepEqual(failed, [], `${url}: failed requests`);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.tileErrors), "0",
                   `${url}: tiles that did not load`);
      await context.close();
      return shots;
    };
    const reference = await open(`${origin}/xyz/index.html`);
    const cases = [
      ["dzi by its .dzi URL", `${origin}/dzi/${pageOpening(path.join(work, "dzi"), "quadrants.dzi")}`],
      ["iiif by its info.json URL",
       `${origin}/iiif/${pageOpening(path.join(work, "iiif"), `${origin}/iiif/info.json`)}`],
      ["dzi, its own page from file://", "file://" + path.join(work, "dzi", "index.html")],
      ["iiif, its own page from file://", "file://" + path.join(work, "iiif", "index.html")],
    ];
    for (const [name, url] of cases) {
      const shots = await open(url);
      const atHome = differences(shots.home, reference.home, homeRect());
      assert.equal(atHome.count, 0, `${name}, at home: ${atHome.count} pixels differ, ${atHome.first}`);
      // At full resolution the corner lies at the view's bottom right.
      const corner = { left: -99, top: -99, right: view.width - 1, bottom: view.top + view.height - 1 };
      const atCorner = differences(shots.corner, reference.corner, corner);
      assert.equal(atCorner.count, 0, `${name}, at the corner: ${atCorner.count} pixels differ, ` +
                   atCorner.first);
      console.log(`${name}: the same view as the xyz pyramid's, at home and at the corner`);
    }
    assert.deepEqual(missing, [], "requests the server had no file for (404)");
    console.log("layouts test passed: no request failed, none met a 404");
  } finally {
    await browser.close();
  }
} finally {
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
