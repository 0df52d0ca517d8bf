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
import zlib from "node:zlib";
import { chromium } from "playwright-core";

import { dataDirFor, envWithHome } from "./datadir.mjs";
import { freePort, sleep, until } from "./waits.mjs";

const helperBin = process.argv[2];
if (!helperBin) throw new Error("usage: preview.test.mjs <helper binary>");

const TILE = 128, W = 384, H = 256;  // a 3 x 2 tile grid
const colour = (col, row, changed) =>
  changed && col === 1 && row === 1 ? [250, 20, 200] : [40 + col * 70, 60 + row * 120, 90 + col * 40];

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function png(changed) {
  const raw = Buffer.alloc((W * 3 + 1) * H);
  for (let y = 0; y < H; y++) {
    raw[y * (W * 3 + 1)] = 0;
    for (let x = 0; x < W; x++) {
      const [r, g, b] = colour(Math.floor(x / TILE), Math.floor(y / TILE), changed);
      raw.set([r, g, b], y * (W * 3 + 1) + 1 + x * 3);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0);
  ihdr.writeUInt32BE(H, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8-bit truecolour, opaque
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), "zv-browser-"));
const dataDir = dataDirFor(home);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chromium-"));
const pluginPort = await freePort();
const mobilePort = await freePort();

function startHelper() {
  const child = spawn(helperBin, ["-plugin-port", String(pluginPort), "-mobile-port", String(mobilePort),
    "-disable-mdns", "-signaling-url=", "-v"], { env: envWithHome(home), stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, exited };
}

function logLines() {
  try {
    return fs.readFileSync(path.join(dataDir, "logs", "helper.log"), "utf8").split("\n").filter(Boolean)
      .map((l) => { try { return JSON.parse(l); } catch { return {}; } });
  } catch {
    return [];
  }
}

// The plug-in side of the bus, from its handshake to pixmaps.
async function connectPlugin() {
  const token = await until("session token", () => fs.readFileSync(path.join(dataDir, "helper.token"), "utf8").trim());
  const ws = new WebSocket(`ws://127.0.0.1:${pluginPort}/plugin?tool=figma&version=1.0&token=${encodeURIComponent(token)}`,
    "zorvane-plugin.v1");
  ws.binaryType = "arraybuffer";
  const send = (type, payload) => ws.send(JSON.stringify({ type, ts: Date.now(), payload }));
  await new Promise((resolve, reject) => {
    ws.onerror = () => reject(new Error("plug-in connection failed"));
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      const m = JSON.parse(ev.data);
      if (m.type === "hello") {
        send("hello_ack", { pluginVersion: "1.0.0", host: { tool: "figma", toolVersion: "test", os: "linux", osVersion: "" } });
      } else if (m.type === "ready") {
        resolve();
      } else if (m.type === "ping") {
        send("pong", {});
      }
    };
  });
  send("artboard_list", { documentId: "doc", documentName: "Doc",
    artboards: [{ id: "A1", name: "Home", width: W, height: H }] });
  let seq = 0;
  return {
    ws,
    sendImage(bytes) {
      send("pixmap_meta", { seq: seq++, artboardId: "A1", width: W, height: H, scale: 1, format: "png",
        byteLength: bytes.length });
      ws.send(bytes);
    },
  };
}

async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById("view");
    return Array.from(c.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

const same = (a, b) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= 1);

let helper = startHelper();
let browser;
let failed = false;
try {
  await until("LAN port", () => logLines().some((l) => l.msg === "lan server listening"));
  const plugin = await connectPlugin();

  browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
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
  helper = startHelper();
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
