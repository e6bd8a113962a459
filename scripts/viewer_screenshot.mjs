// Opens the viewer page at ARGV[3] in headless chromium, waits until every tile in view is
// loaded and saves a 1024 x 640 screenshot as ARGV[4] (JPEG, quality 85). ARGV[2] is the folder whose
// node_modules holds playwright-core (the build's tests/viewer).
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [modules, page, screenshot] = process.argv.slice(2);
const { chromium } = createRequire(path.join(modules, "/"))("playwright-core");
const home = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-screenshot-"));
try {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
           XDG_CACHE_HOME: path.join(home, ".cache") },
  });
  const view = await browser.newPage({ viewport: { width: 1024, height: 640 } });
  await view.goto("file://" + path.resolve(page));
  await view.waitForFunction(() => document.documentElement.dataset.tilesLoaded === "true",
                             null, { timeout: 60000 });
  await view.evaluate(() => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(done))));
  await view.screenshot({ path: screenshot, type: "jpeg", quality: 85 });
  await browser.close();
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
