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
import os from "node:os";
import path from "node:path";
import { assertSameViews, launchChromium, loadedViews, openPage, pageOpening,
         serve, writeBmp } from "./quadrants.mjs";

const cli = process.argv[2];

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
    const open = (url) => openPage(browser, url, loadedViews);
    const reference = await open(`${origin}/xyz/index.html`);
    const cases = [
      ["dzi by its .dzi URL", `${origin}/dzi/${pageOpening(path.join(work, "dzi"), "quadrants.dzi")}`],
      ["iiif by its info.json URL",
       `${origin}/iiif/${pageOpening(path.join(work, "iiif"), `${origin}/iiif/info.json`)}`],
      ["dzi, its own page from file://", "file://" + path.join(work, "dzi", "index.html")],
      ["iiif, its own page from file://", "file://" + path.join(work, "iiif", "index.html")],
    ];
    await assertSameViews(open, reference, cases, "xyz pyramid");
    assert.deepEqual(missing, [], "requests the server had no file for (404)");
    console.log("layouts test passed: no request failed, none met a 404");
  } finally {
    await browser.close();
  }
} finally {
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
