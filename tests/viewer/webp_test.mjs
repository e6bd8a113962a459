// WebP pyramids (--tile-format webp) in a real browser: zentrova-cli cuts the quadrants bitmap as
// an xyz pyramid of JPEG tiles (the reference) and, with WebP tiles, as --layout dzi, --layout
// iiif and xyz. A loopback HTTP server of the test's own serves the folders, and Debian's
// chromium (headless, driven by playwright-core) opens the Deep Zoom image by its .dzi URL and
// the IIIF image by its info.json URL through OpenSeadragon's own tile sources, and the pages
// zentrova-cli wrote from file://. Each view, at home and at full resolution in the bottom-right
// corner, must match the reference's but at the image's edges; the IIIF viewer must have asked for
// its tiles as .webp, none as .jpg; no request may fail or meet a 404.
//
// Usage: node webp_test.mjs ZENTROVA_CLI
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { assertSameViews, launchChromium, loadedViews, openPage, pageOpening,
         serve, writeBmp } from "./quadrants.mjs";

const cli = process.argv[2];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-webp-viewer-"));
const { server, missing, requests, origin } = await serve(work);
try {
  const source = path.join(work, "quadrants.bmp");
  writeBmp(source);
  const cut = (name, ...options) => execFileSync(cli, ["--quiet", "--viewer", ...options,
    "--output", path.join(work, name), source], { stdio: ["ignore", "ignore", "inherit"] });
  const webp = ["--tile-format", "webp"];
  cut("xyz");
  cut("xyz-webp", ...webp);
  cut("dzi", "--layout", "dzi", ...webp);
  cut("iiif", "--layout", "iiif", "--iiif-id", `${origin}/iiif`, ...webp);

  const browser = await launchChromium(work);
  try {
    const open = (url) => openPage(browser, url, loadedViews);
    const reference = await open(`${origin}/xyz/index.html`);
    const cases = [
      ["dzi by its .dzi URL", `${origin}/dzi/${pageOpening(path.join(work, "dzi"), "quadrants.dzi")}`],
      ["iiif by its info.json URL",
       `${origin}/iiif/${pageOpening(path.join(work, "iiif"), `${origin}/iiif/info.json`)}`],
      ["xyz, its own page served", `${origin}/xyz-webp/index.html`],
      ["dzi, its own page from file://", "file://" + path.join(work, "dzi", "index.html")],
      ["iiif, its own page from file://", "file://" + path.join(work, "iiif", "index.html")],
    ];
    await assertSameViews(open, reference, cases, "JPEG xyz pyramid");
    const images = (folder) => requests.map((r) => r.url).filter((url) =>
      url.startsWith(`/${folder}/`) && /\.(jpg|webp)$/.test(url));
    const iiif = images("iiif");
    const asWebp = iiif.filter((url) => url.endsWith(".webp"));
    assert.ok(asWebp.length > 0, "the IIIF viewer asked for no WebP image");
    assert.deepEqual(iiif.filter((url) => url.endsWith(".jpg")), [],
                     "the IIIF viewer asked for JPEG images despite preferredFormats");
    const sizes = asWebp.filter((url) => url.startsWith("/iiif/full/"));
    console.log(`iiif: ${asWebp.length} images asked for, all .webp, ${sizes.length} of them ` +
                "whole-image sizes (full/)");
    for (const folder of ["dzi", "xyz-webp"]) {
      const asked = images(folder);
      assert.ok(asked.length > 0 && asked.every((url) => url.endsWith(".webp")),
                `${folder}: images asked for ${asked.slice(0, 3)}`);
    }
    assert.deepEqual(missing, [], "requests the server had no file for (404)");
    console.log("webp viewer test passed: no request failed, none met a 404");
  } finally {
    await browser.close();
  }
} finally {
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
