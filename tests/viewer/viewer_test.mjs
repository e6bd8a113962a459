// The viewer page in a real browser: zentrova-cli --viewer makes a pyramid of a bitmap with
// four coloured quadrants and a black marker; Debian's chromium (headless, driven by
// playwright-core) opens index.html over file://, waits until the viewer reports every tile in
// view loaded, and the screenshot must show the image the right way up and round, centred with
// equal margins, with every request the page made staying inside the output folder. The grid's
// padding is magenta, a colour the image does not have: no pixel of the page may show it, at
// home, zoomed out as far as the page allows, or dragged past the image's corner at full
// resolution. It also zooms to full resolution on the marker, which needs the top level's tiles.
//
// Usage: node viewer_test.mjs ZENTROVA_CLI
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { height, imageColumns, launchChromium, marker, near, paddingShown, quadrants, screenshot,
         viewerSettled, width, writeBmp, zoomToPixel } from "./quadrants.mjs";

const cli = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-viewer-"));
try {
  const source = path.join(work, "quadrants.bmp");
  const out = path.join(work, "out");
  writeBmp(source);
  execFileSync(cli, ["--quiet", "--viewer", "--empty-color", "#FF00FF", "--border-color", "#FF00FF",
                    "--output", out, source], { stdio: "inherit" });

  const browser = await launchChromium(work);
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
    const requests = [];
    context.on("request", (request) => requests.push(request.url()));
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto("file://" + path.join(out, "index.html"));
    await viewerSettled(page);

    assert.equal(await page.title(), "quadrants.bmp");
    assert.match(await page.textContent("#caption"), /quadrants\.bmp\s*2000 × 1400 pixels/);

    // Home: the image's extent fills the view's height (its aspect is narrower than the view's)
    // and is centred in the width, below the 28-pixel caption.
    const view = { top: 28, width: 1000, height: 572 };
    const scale = Math.min(view.width / width, view.height / height);
    const left = (view.width - width * scale) / 2;
    const top = view.top + (view.height - height * scale) / 2;
    const screen = (x, y) => [left + x * scale, top + y * scale];
    let shot = await screenshot(page);
    for (const quadrant of quadrants) {
      const [x, y] = screen(quadrant.x * width, quadrant.y * height);
      assert.ok(near(shot.pixel(x, y), quadrant.rgb, 24),
                `${quadrant.name} at ${x},${y} shows ${shot.pixel(x, y)}`);
    }
    const [mx, my] = screen(marker.x + marker.side / 2, marker.y + marker.side / 2);
    assert.ok(near(shot.pixel(mx, my), [0, 0, 0], 24),
              `the marker at ${mx},${my} shows ${shot.pixel(mx, my)}`);
    const homeRow = screen(0, 0.75 * height)[1]; // below the small map at the top right
    const [homeLeft, homeRight] = imageColumns(shot, homeRow);
    const homeMargins = [homeLeft, view.width - 1 - homeRight];
    assert.ok(Math.abs(homeMargins[0] - homeMargins[1]) <= 3 && Math.abs(homeLeft - left) <= 3,
              `home margins left and right: ${homeMargins}, expected ${left} each`);
    assert.deepEqual(paddingShown(shot), { count: 0, first: [] }, "padding shown at home");

    // Zoomed out with the mouse wheel as far as the page allows: the image alone, centred.
    await page.mouse.move(view.width / 2, view.top + view.height / 2);
    for (let turn = 0; turn < 30; ++turn)
      await page.mouse.wheel(0, 400);
    await viewerSettled(page);
    assert.ok(await page.evaluate(() =>
      Math.abs(viewer.viewport.getZoom() - viewer.viewport.getMinZoom()) < 1e-6),
              "the wheel zoomed out as far as the page allows");
    shot = await screenshot(page);
    assert.deepEqual(paddingShown(shot), { count: 0, first: [] }, "padding shown zoomed out");
    const [outLeft, outRight] = imageColumns(shot, view.top + view.height / 2);
    assert.ok(outLeft > homeLeft && Math.abs(outLeft - (view.width - 1 - outRight)) <= 3,
              `zoomed out, the image spans columns ${outLeft} to ${outRight}`);

    // Full resolution at the image's bottom-right corner, then dragged further right and down:
    // the view stops at the image's edges.
    await zoomToPixel(page, width - 1, height - 1);
    await viewerSettled(page);
    for (let drag = 0; drag < 3; ++drag) {
      await page.mouse.move(900, 550);
      await page.mouse.down();
      await page.mouse.move(100, 100, { steps: 10 });
      await page.mouse.up();
    }
    await viewerSettled(page);
    shot = await screenshot(page);
    assert.deepEqual(paddingShown(shot), { count: 0, first: [] }, "padding shown at the corner");
    assert.ok(near(shot.pixel(view.width - 3, view.top + view.height - 3), [255, 255, 0], 24),
              `the bottom-right corner shows ${shot.pixel(view.width - 3, view.top + view.height - 3)}`);

    // Full resolution on the marker's centre, then twice beyond.
    const centre = [view.width / 2, view.top + view.height / 2];
    for (const zoom of [1, 4]) {
      await page.evaluate(([x, y, zoom]) => {
        const item = viewer.world.getItemAt(0);
        viewer.viewport.panTo(item.imageToViewportCoordinates(x, y), true);
        viewer.viewport.zoomTo(item.imageToViewportZoom(zoom), null, true);
      }, [marker.x + marker.side / 2, marker.y + marker.side / 2, zoom]);
      await viewerSettled(page);
      shot = await screenshot(page);
      assert.ok(near(shot.pixel(...centre), [0, 0, 0], 24),
                `zoom ${zoom}: centre ${shot.pixel(...centre)}`);
      const beside = [centre[0] + 80 * zoom + 20, centre[1]];
      assert.ok(near(shot.pixel(...beside), [255, 0, 0], 24),
                `zoom ${zoom}: right of the marker ${shot.pixel(...beside)}`);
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
