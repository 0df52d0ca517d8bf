// End-to-end test of what the helper shows about itself in a browser: the
// status page on the plug-in bus lists the connected tool and phones, and
// the LAN preview page on a desktop-sized window shows a QR code that an
// independent reader (zbarimg) decodes to the page's own LAN address; on a
// phone-sized window the code is not shown.
//
//   node --experimental-websocket status.test.mjs <helper binary>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { connectPlugin, launchChromium, logLines, pngRGB, startHelper } from "./harness.mjs";
import { until } from "./waits.mjs";

const W = 256, H = 128;
const { home, dataDir, profile, pluginPort, mobilePort, child, exited } = await startHelper("status.test.mjs");

function zbarimg(file) {
  try {
    return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] })
      .trim();
  } catch (e) {
    return `zbarimg failed: ${e.message}`;
  }
}

let browser;
let failed = false;
try {
  await until("LAN port", () => logLines(dataDir).some((l) => l.msg === "lan server listening"));
  const plugin = await connectPlugin(dataDir, pluginPort, W, H);
  plugin.sendImage(pngRGB(W, H, (x, y) => [x & 255, y & 255, 120]));

  browser = await launchChromium(profile);
  const desk = await browser.newPage();
  await desk.setViewportSize({ width: 1280, height: 800 });
  await desk.goto(`http://127.0.0.1:${mobilePort}/`);
  await until("desktop preview live", async () => (await desk.textContent("#status")).startsWith("Live"));

  const share = await (await fetch(`http://127.0.0.1:${mobilePort}/share.json`)).json();
  if (share.url) {
    if (!new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${mobilePort}/$`).test(share.url)) {
      throw new Error(`unexpected share url ${share.url}`);
    }
    await until("QR code shown", () => desk.isVisible("#qr"));
    await until("QR code loaded", () => desk.evaluate(() => document.getElementById("qr").naturalWidth > 0));
    // The panel folds away a few seconds after the preview goes live, fading
    // as it goes; on a busy machine that can be before the picture is taken.
    // So the pointer goes to the top edge, which brings the panel back, and a
    // picture taken while it was not fully shown is taken again.
    const shot = path.join(home, "qr.png");
    let decoded, moves = 0;
    await until("QR code to read the page's address", async () => {
      await desk.mouse.move(640, 10 + (moves++ % 2));
      await until("QR panel shown", () =>
        desk.evaluate(() => {
          const share = document.getElementById("share");
          return !share.classList.contains("folded") && getComputedStyle(share).opacity === "1";
        }));
      await desk.locator("#qr").screenshot({ path: shot });
      const shown = await desk.evaluate(() => !document.getElementById("share").classList.contains("folded"));
      decoded = zbarimg(shot);
      return shown && decoded === share.url;
    }).catch(() => {});
    if (decoded !== share.url) throw new Error(`QR code reads ${JSON.stringify(decoded)}, want ${share.url}`);
  } else {
    // A machine without a LAN address has nothing to share.
    if (await desk.isVisible("#share")) throw new Error("QR panel shown without an address");
    console.log("no LAN address here: the QR code is checked hidden only");
  }

  const phone = await browser.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(`http://127.0.0.1:${mobilePort}/`);
  await until("phone preview live", async () => (await phone.textContent("#status")).startsWith("Live"));
  await until("share checked on the phone", () => phone.evaluate(() => document.getElementById("shareUrl").textContent !== ""
    || document.getElementById("share").hidden));
  if (await phone.isVisible("#share")) throw new Error("QR code shown on a phone-sized screen");

  const status = await browser.newPage();
  await status.setViewportSize({ width: 1280, height: 900 });
  await status.goto(`http://127.0.0.1:${pluginPort}/status`);
  if ((await status.title()) !== "Zorvane — Status") throw new Error("unexpected title " + (await status.title()));
  await until("tool listed", async () => (await status.textContent("#tools tbody")).includes("figma"));
  await until("both phones listed", async () =>
    (await status.locator("#phones tbody tr").count()) === 2 &&
    (await status.textContent("#phones tbody")).includes("Browser Preview"));
  await until("frame history drawn", async () => (await status.locator("#phones canvas.spark").count()) === 2);
  await until("page live", async () => (await status.getAttribute("#live", "class")) === "ok");
  console.log("browser status: status page, QR code and phone-sized view OK");
  plugin.ws.close();
} catch (e) {
  failed = true;
  console.error("browser status test failed:", e.message);
  for (const l of logLines(dataDir).slice(-40)) console.error(JSON.stringify(l));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await exited;
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
