// End-to-end test of the browser preview page: the real helper, a plug-in
// that sends an artboard and then an image with one changed tile, and
// Debian's Chromium showing the page. The canvas pixels are read back from
// the page after the keyframe and after the delta; then the helper restarts
// and the page must reconnect by itself.
//
//   node --experimental-websocket preview.test.mjs <helper binary>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { connectPlugin, launchChromium, logLines as harnessLogLines, pngRGB, spawnHelper } from "./harness.mjs";
import { dataDirFor, envWithHome } from "./datadir.mjs";
import { sleep, until } from "./waits.mjs";

const helperBin = process.argv[2];
if (!helperBin) throw new Error("usage: preview.test.mjs <helper binary>");

const TILE = 128, W = 384, H = 256;  // a 3 x 2 tile grid
const colour = (col, row, changed) =>
  changed && col === 1 && row === 1 ? [250, 20, 200] : [40 + col * 70, 60 + row * 120, 90 + col * 40];

const png = (changed) => pngRGB(W, H, (x, y) => colour(Math.floor(x / TILE), Math.floor(y / TILE), changed));

const home = fs.mkdtempSync(path.join(os.tmpdir(), "zv-browser-"));
const dataDir = dataDirFor(home);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chromium-"));
let helper = await spawnHelper(helperBin, home, { args: ["-v"] });
const { pluginPort, mobilePort } = helper;

// The restart takes the same ports again, which the page dials.
function restartHelper() {
  const child = spawn(helperBin, ["-plugin-port", String(pluginPort), "-mobile-port", String(mobilePort),
    "-disable-mdns", "-signaling-url=", "-v"], { env: envWithHome(home), stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, exited };
}

const logLines = () => harnessLogLines(dataDir);

async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById("view");
    return Array.from(c.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

const same = (a, b) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= 1);

let browser;
let failed = false;
try {
  await until("LAN port", () => logLines().some((l) => l.msg === "lan server listening"));
  const plugin = await connectPlugin(dataDir, pluginPort, W, H);

  browser = await launchChromium(profile);
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto(`http://127.0.0.1:${mobilePort}/`);
  if ((await page.title()) !== "Zorvane — Preview") throw new Error("unexpected title " + (await page.title()));
  await until("live status", async () => (await page.textContent("#status")) === "Live — Figma");

  plugin.sendImage(png(false));
  await until("keyframe drawn", async () => (await page.textContent("#size")) === `${W}×${H}`);
  for (const [col, row] of [[0, 0], [1, 1], [2, 1]]) {
    await until(`keyframe pixel of tile ${col},${row}`, async () =>
      same(await pixel(page, col * TILE + 64, row * TILE + 64), colour(col, row, false)));
  }

  // Only tile (1,1) changes: the page must apply a delta over its keyframe.
  await until("first frame acknowledged", () => logLines().some((l) => l.msg === "frame sent to device" && l.kind === "keyframe"));
  await sleep(200);
  plugin.sendImage(png(true));
  await until("delta sent", () => logLines().some((l) => l.msg === "frame sent to device" && l.kind === "delta"));
  await until("delta pixel", async () => same(await pixel(page, TILE + 64, TILE + 64), colour(1, 1, true)));
  for (const [col, row] of [[0, 0], [2, 1], [1, 0]]) {
    if (!same(await pixel(page, col * TILE + 64, row * TILE + 64), colour(col, row, false))) {
      throw new Error(`tile ${col},${row} changed by the delta`);
    }
  }

  // Restart the helper: the page notices, retries, and is live again.
  const sessionsBefore = logLines().filter((l) => l.msg === "device handshake complete").length;
  plugin.ws.close();
  helper.child.kill("SIGTERM");
  const code = await helper.exited;
  if (code !== 0) throw new Error(`helper exited with ${code} on SIGTERM`);
  await until("disconnected status", async () => (await page.textContent("#status")) === "Disconnected — retrying…");
  helper = restartHelper();
  await until("reconnected", () => logLines().filter((l) => l.msg === "device handshake complete").length > sessionsBefore,
    20000);
  await until("live again", async () => (await page.textContent("#status")).startsWith("Live"));
  console.log("browser preview: keyframe, delta and reconnect OK");
} catch (e) {
  failed = true;
  console.error("browser preview test failed:", e.message);
  for (const l of logLines().slice(-40)) console.error(JSON.stringify(l));
} finally {
  if (browser) await browser.close();
  helper.child.kill("SIGTERM");
  await helper.exited;
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
