// The pieces the browser tests build a scene from: the helper's log, a
// plug-in on the bus, PNG images made in the test, and Debian's Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

import { dataDirFor, envWithHome } from "./datadir.mjs";
import { freePort, sleep, until } from "./waits.mjs";

// The helper given on the command line, started on free ports with a home,
// and a Chromium profile, of its own; nothing that reaches the network.
export async function startHelper(testName) {
  const helperBin = process.argv[2];
  if (!helperBin) throw new Error(`usage: ${testName} <helper binary>`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "zv-browser-"));
  const dataDir = dataDirFor(home);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chromium-"));
  const { pluginPort, mobilePort, child, exited } = await spawnHelper(helperBin, home);
  return { helperBin, home, dataDir, profile, pluginPort, mobilePort, child, exited };
}

// Starts the helper in `home` on two ports that were free a moment ago.
// Another program can take such a port before the helper binds it (tests run
// side by side); the helper then stops at once, and is started again on
// other ports.
export async function spawnHelper(helperBin, home, { args = [], env = envWithHome(home) } = {}) {
  const dataDir = dataDirFor(home);
  for (let attempt = 1; ; attempt++) {
    const pluginPort = await freePort();
    const mobilePort = await freePort();
    const child = spawn(helperBin, ["-plugin-port", String(pluginPort), "-mobile-port", String(mobilePort),
      "-disable-mdns", "-signaling-url=", ...args], { env, stdio: "ignore" });
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    if (attempt === 5 || !(await portTaken(child, dataDir, pluginPort, mobilePort))) {
      return { pluginPort, mobilePort, child, exited };
    }
  }
}

// Waits until the helper listens on both ports (false), or has stopped
// because one of them was taken (true). Anything else is the test's to see.
async function portTaken(child, dataDir, pluginPort, mobilePort) {
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    const lines = logLines(dataDir);
    const on = (msg, port) => lines.some((l) => l.msg === msg && String(l.addr).endsWith(`:${port}`));
    if (on("plugin bus listening", pluginPort) && on("lan server listening", mobilePort)) return false;
    if (child.exitCode !== null || child.signalCode !== null) {
      return lines.some((l) => l.msg === "helper exited with error" && /Address already in use/.test(l.err) &&
        [pluginPort, mobilePort].some((port) => l.err.includes(`:${port}`)));
    }
    await sleep(50);
  }
  return false;
}

// The helper's log lines as objects; none while there is no log yet.
export function logLines(dataDir) {
  try {
    return fs.readFileSync(path.join(dataDir, "logs", "helper.log"), "utf8").split("\n").filter(Boolean)
      .map((l) => { try { return JSON.parse(l); } catch { return {}; } });
  } catch {
    return [];
  }
}

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// An opaque 8-bit RGB PNG whose pixel (x, y) is colourAt(x, y) = [r, g, b].
export function pngRGB(w, h, colourAt) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) raw.set(colourAt(x, y), y * (w * 3 + 1) + 1 + x * 3);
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
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// A Figma plug-in on the bus, from its handshake on; `received` collects
// what the helper sent it. Given w x h it lists one artboard "A1" of that
// size, and sendImage(png) sends a pixmap of it.
export async function connectPlugin(dataDir, pluginPort, w, h) {
  const token = await until("session token", () => fs.readFileSync(path.join(dataDir, "helper.token"), "utf8").trim());
  // The token is written before the bus listens; a busy machine shows the gap.
  await until("plug-in bus", () => logLines(dataDir).some((l) => l.msg === "plugin bus listening"));
  const ws = new WebSocket(`ws://127.0.0.1:${pluginPort}/plugin?tool=figma&version=1.0&token=${encodeURIComponent(token)}`,
    "zorvane-plugin.v1");
  ws.binaryType = "arraybuffer";
  const received = [];
  const send = (type, payload) => ws.send(JSON.stringify({ type, ts: Date.now(), payload }));
  await new Promise((resolve, reject) => {
    ws.onerror = () => reject(new Error("plug-in connection failed"));
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      const m = JSON.parse(ev.data);
      received.push(m);
      if (m.type === "hello") {
        send("hello_ack", { pluginVersion: "1.0.0", host: { tool: "figma", toolVersion: "test", os: "linux", osVersion: "" } });
      } else if (m.type === "ready") {
        resolve();
      } else if (m.type === "ping") {
        send("pong", {});
      }
    };
  });
  if (w && h) {
    send("artboard_list", { documentId: "doc", documentName: "Doc",
      artboards: [{ id: "A1", name: "Home", width: w, height: h }] });
  }
  let seq = 0;
  return {
    ws,
    send,
    received,
    sendImage(bytes) {
      send("pixmap_meta", { seq: seq++, artboardId: "A1", width: w, height: h, scale: 1, format: "png",
        byteLength: bytes.length });
      ws.send(bytes);
    },
  };
}

// Debian's Chromium, headless, with a throw-away profile and nothing that
// reaches out on its own.
export function launchChromium(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}
