// The pyramidal TIFF in a real browser: zentrova-cli cuts the quadrants bitmap as --layout tiff
// and as --layout dzi (the reference), both with --viewer. A loopback HTTP server of the test's
// own serves the folders and answers the byte ranges geotiff-tilesource reads the TIFF by, and
// Debian's chromium (headless, driven by playwright-core) opens each folder's index.html. The
// TIFF page's views, at home and at full resolution in the bottom-right corner, must match the
// Deep Zoom page's, for a classic TIFF and a BigTIFF alike, but at the image's edges, where a
// TIFF tile holds the empty colour past the image that a Deep Zoom tile crops away (within a
// JPEG block of 16 pixels), and along the picture's colour edges, where geotiff.js's JPEG
// decoder repeats each 2 x 2 pixels' chroma that the browser's decoder interpolates. No request
// may fail or meet a 404, and every read of the TIFF asks for a range. Opened from file://, or
// from a server that answers a range with the whole file (as Python's http.server does), the
// page says the TIFF must be served over HTTP by a server that answers Range requests.
// WebP tiles (--tile-format webp): the TIFF of WebP tiles, which geotiff.js hands to the
// browser's own WebP decoder, must show the views of the Deep Zoom pyramid of WebP tiles, within
// the same bounds, with no failed request.
//
// Usage: node tiff_test.mjs ZENTROVA_CLI
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { cornerRect, differences, homeRect, launchChromium, loadedViews, nearLines, openPage,
         serve, writeBmp } from "./quadrants.mjs";

const cli = process.argv[2];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-tiff-"));
const servers = [];
try {
  const source = path.join(work, "quadrants.bmp");
  writeBmp(source);
  const cut = (name, ...options) => execFileSync(cli, ["--quiet", "--viewer", ...options,
    "--output", path.join(work, name), source], { stdio: ["ignore", "ignore", "inherit"] });
  cut("tiff", "--layout", "tiff");
  cut("bigtiff", "--layout", "tiff", "--bigtiff");
  cut("dzi", "--layout", "dzi");
  cut("tiff-webp", "--layout", "tiff", "--tile-format", "webp");
  cut("dzi-webp", "--layout", "dzi", "--tile-format", "webp");
  assert.ok(fs.existsSync(path.join(work, "tiff", "quadrants.tif")), "no quadrants.tif");
  assert.ok(!fs.existsSync(path.join(work, "dzi", "geotiff-tilesource")),
            "a Deep Zoom folder got the TIFF tile source");

  const served = await serve(work);
  const wholeFiles = await serve(work, { ranges: false });
  servers.push(served.server, wholeFiles.server);

  const browser = await launchChromium(work);
  try {
    const open = (url, look) => openPage(browser, url, look);
    const references = {};
    const referenceOf = async (folder) =>
      (references[folder] ??= await open(`${served.origin}/${folder}/index.html`, loadedViews));
    // A BigTIFF's offsets and counts are of 8 bytes: the same views.
    for (const [folder, deepZoom] of [["tiff", "dzi"], ["bigtiff", "dzi"],
                                      ["tiff-webp", "dzi-webp"]]) {
      const reference = await referenceOf(deepZoom);
      const tiff = await open(`${served.origin}/${folder}/index.html`, loadedViews);
      const cases = [["at home", tiff.home, reference.home, homeRect()],
                     ["at the corner", tiff.corner, reference.corner, cornerRect]];
      for (const [name, shot, expected, rect] of cases) {
        const differ = differences(shot, expected, rect,
                                   { edge: 16, skip: nearLines(shot.colourEdges, 2) });
        assert.equal(differ.count, 0,
                     `${folder} ${name}: ${differ.count} pixels differ, ${differ.first}`);
        console.log(`the ${folder} ${name}: the same view as the ${deepZoom} pyramid's`);
      }
    }
    assert.deepEqual(served.missing, [], "requests the server had no file for (404)");
    const reads = served.requests.filter((request) => request.url.endsWith(".tif"));
    assert.ok(reads.length > 0 && reads.every((request) => request.range),
              `reads of the TIFF without a range: ${JSON.stringify(reads)}`);
    console.log(`${reads.length} reads of the TIFF, each a range; no request failed or met a 404`);

    const message = (page) => page.locator("#message").textContent({ timeout: 60000 });
    const refusals = [
      ["from file://", "file://" + path.join(work, "tiff", "index.html")],
      ["from a server that ignores Range", `${wholeFiles.origin}/tiff/index.html`],
    ];
    for (const [name, url] of refusals) {
      const text = await open(url, message);
      assert.match(text, /quadrants\.tif .*served over HTTP by a server that answers Range requests/,
                   `${name}: the page says ${JSON.stringify(text)}`);
      console.log(`${name}: "${text}"`);
    }
    console.log("tiff test passed");
  } finally {
    await browser.close();
  }
} finally {
  for (const server of servers)
    server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
