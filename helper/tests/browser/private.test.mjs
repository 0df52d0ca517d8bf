// End-to-end test of private preview with the real helper: a plug-in
// switches it on; a phone written here from the phone protocol gets its
// handshake but nothing of the designs until the designer approves it on
// the status page (Chromium); a forged approval from another origin is
// refused; revoking the phone ends its session; and the preview page opened
// through the desktop page's QR code (its key in the fragment) is let in
// without a click.
//
//   node --experimental-websocket private.test.mjs <helper binary>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { connectPlugin, launchChromium, logLines, pngRGB, startHelper } from "./harness.mjs";
import { until } from "./waits.mjs";

const W = 256, H = 128;
const { home, dataDir, profile, pluginPort, mobilePort, child, exited } = await startHelper("private.test.mjs");

// A phone app as the protocol describes it: it answers session_init with
// session_ack and acknowledges every frame. `got` holds what it received.
function phone(ack) {
  const ws = new WebSocket(`ws://127.0.0.1:${mobilePort}/`);
  ws.binaryType = "arraybuffer";
  const p = { ws, got: [], init: null, closed: null };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== "string") {
      p.got.push({ frame: new Uint8Array(ev.data) });
      ws.send(JSON.stringify({ type: "frame_ack" }));
      return;
    }
    const m = JSON.parse(ev.data);
    p.got.push(m);
    if (m.type === "session_init") {
      p.init = m.payload;
      ws.send(JSON.stringify({ type: "session_ack", payload: ack }));
    }
  };
  ws.onclose = (ev) => { p.closed = { code: ev.code }; };
  // Everything the helper had queued for the phone arrives before the
  // answer to a ping sent now.
  p.drain = async () => {
    const before = p.got.length;
    ws.send(JSON.stringify({ type: "ping" }));
    await until("pong", () => p.got.slice(before).some((m) => m.type === "pong"));
    return p.got.slice(before).filter((m) => m.type !== "pong");
  };
  return p;
}

function zbarimg(file) {
  try {
    return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] })
      .trim();
  } catch (e) {
    return `zbarimg failed: ${e.message}`;
  }
}

// A GET with a Host header of our choosing (fetch may not set one).
function getWithHost(port, p, host) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: p, headers: { Host: host } }, (res) => {
      let body = "";
      res.on("data", (c) => { body += c; });
      res.on("end", () => resolve(body));
    }).on("error", reject);
  });
}

const statusPost = (origin, body) => fetch(`http://127.0.0.1:${pluginPort}/status/action`, {
  method: "POST", headers: { "Content-Type": "application/json", ...(origin ? { Origin: origin } : {}) },
  body: JSON.stringify(body),
});

let browser;
let failed = false;
try {
  await until("LAN port", () => logLines(dataDir).some((l) => l.msg === "lan server listening"));
  const plugin = await connectPlugin(dataDir, pluginPort, W, H);
  plugin.send("set_settings", { privatePreview: true });
  await until("private preview on", () => plugin.received.some((m) => m.type === "settings_changed" &&
    m.payload.privatePreview === true));
  const settingsFile = JSON.parse(fs.readFileSync(path.join(dataDir, "settings.json"), "utf8"));
  if (settingsFile.privatePreview !== true) throw new Error("privatePreview not saved");
  plugin.sendImage(pngRGB(W, H, (x, y) => [x & 255, y & 255, 120]));

  // A stranger on the network: handshake, then nothing of the designs.
  const stranger = phone({ deviceName: "Stranger phone", deviceId: "phone-1", screenWidth: 390, screenHeight: 844 });
  await until("session_init", () => stranger.init);
  if (stranger.init.approval !== "pending" || stranger.init.artboards.length !== 0 || stranger.init.activeArtboard !== "") {
    throw new Error("session_init tells a held phone about the designs: " + JSON.stringify(stranger.init));
  }
  await until("held phone shown to plug-ins", () => plugin.received.some((m) => m.type === "status" &&
    (m.payload.pendingDevices || []).some((d) => d.name === "Stranger phone" && d.status === "pending")));
  plugin.sendImage(pngRGB(W, H, (x, y) => [y & 255, x & 255, 30]));
  let held = await stranger.drain();
  if (held.length) throw new Error("held phone received " + JSON.stringify(held.map((m) => m.type || "frame")));

  browser = await launchChromium(profile);
  const status = await browser.newPage();
  await status.goto(`http://127.0.0.1:${pluginPort}/status`);
  await until("held phone listed", async () => (await status.textContent("#pendingPhones tbody")).includes("Stranger phone"));
  const session = (await (await fetch(`http://127.0.0.1:${pluginPort}/status.json`)).json())
    .phones.find((p) => p.pending).id;

  // Forged approvals. From a page of another origin in the same browser (the
  // LAN preview page's): it can send, but not read, and is refused.
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${mobilePort}/?tool=none`);
  await other.evaluate(async ({ port, session }) => {
    await fetch(`http://127.0.0.1:${port}/status/action`, { method: "POST", mode: "no-cors",
      headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ action: "approve", session, formKey: "" }) })
      .catch(() => {});
  }, { port: pluginPort, session });
  await until("foreign origin refused", () => logLines(dataDir).some((l) => l.msg === "status action refused: foreign origin"));
  // From a program that read the page's form key but sends another Origin,
  // or none.
  const page = await (await fetch(`http://127.0.0.1:${pluginPort}/status`)).text();
  const formKey = page.match(/name="zv-form-key" content="([0-9a-f]+)"/)[1];
  for (const origin of ["http://evil.example", `http://127.0.0.1:${mobilePort}`, ""]) {
    const res = await statusPost(origin, { action: "approve", session, formKey });
    if (res.status !== 403) throw new Error(`approval from origin ${JSON.stringify(origin)} answered ${res.status}`);
  }
  held = await stranger.drain();
  if (held.length) throw new Error("forged approval let the phone in: " + JSON.stringify(held.map((m) => m.type || "frame")));

  // The designer approves: the phone catches up with the list and a keyframe.
  // The preview page opened above joins the phone table by the page's next
  // poll, pushing the approval table down; a click aimed before that lands
  // where the button was.
  await until("status page lists the preview page", async () =>
    (await status.textContent("#phones tbody")).includes("Browser Preview"));
  await status.click("#pendingPhones button.approve");
  await until("approval reaches the helper",
    () => logLines(dataDir).some((l) => l.msg === "phone approved on the status page"));
  await until("approved phone gets a keyframe", () => stranger.got.some((m) => m.frame && m.frame[1] === 1));
  if (!stranger.got.some((m) => m.type === "artboard_list" && m.payload.artboards.length === 1)) {
    throw new Error("approved phone got no artboard list");
  }
  const trusted = JSON.parse(fs.readFileSync(path.join(dataDir, "trusted-phones.json"), "utf8"));
  if (!trusted.phones.some((p) => p.deviceId === "phone-1")) throw new Error("approval not remembered");
  if ((fs.statSync(path.join(dataDir, "trusted-phones.json")).mode & 0o777) !== 0o600) throw new Error("trust file not private");

  // Revoked: its session ends at once.
  await until("approved phone listed", async () => (await status.textContent("#trustedPhones tbody")).includes("phone-1"));
  await status.click("#trustedPhones button.revoke");
  await until("revoked phone closed", () => stranger.closed);
  if (stranger.closed.code !== 4007) throw new Error("revoked phone closed with " + stranger.closed.code);

  // The desktop page's QR code carries the key in its fragment; the preview
  // page opened from it is let in without a click.
  const share = JSON.parse(await getWithHost(mobilePort, "/share.json", `127.0.0.1:${mobilePort}`));
  const rebound = JSON.parse(await getWithHost(mobilePort, "/share.json", `evil.example:${mobilePort}`));
  if (rebound.url.includes("#")) throw new Error("share address with its key given to a host name: " + rebound.url);
  if (share.url) {
    const desk = await browser.newPage();
    await desk.setViewportSize({ width: 1280, height: 800 });
    await desk.goto(`http://127.0.0.1:${mobilePort}/`);
    await until("QR code loaded", async () => (await desk.isVisible("#qr")) &&
      desk.evaluate(() => document.getElementById("qr").naturalWidth > 0));
    if ((await desk.textContent("#shareUrl")).includes("#")) throw new Error("pairing key shown as text");
    const shot = path.join(home, "qr.png");
    await desk.locator("#qr").screenshot({ path: shot });
    const scanned = zbarimg(shot);
    if (scanned !== share.url || !/#k=[A-Za-z0-9_-]{22}$/.test(scanned)) {
      throw new Error(`QR code reads ${JSON.stringify(scanned)}, want ${share.url} with a key`);
    }
    const fragment = scanned.slice(scanned.indexOf("#"));

    // A wrong key in the fragment is what the page sends: it waits.
    const wrong = await browser.newPage();
    await wrong.setViewportSize({ width: 390, height: 844 });
    await wrong.goto(`http://127.0.0.1:${mobilePort}/#k=AAAAAAAAAAAAAAAAAAAAAA`);
    await until("wrong key waits", async () => (await wrong.textContent("#status")).startsWith("Waiting for approval"));

    const scannedPage = await browser.newPage();
    await scannedPage.setViewportSize({ width: 390, height: 844 });
    await scannedPage.goto(`http://127.0.0.1:${mobilePort}/${fragment}`);
    await until("scanned page shows the artboard", async () => (await scannedPage.textContent("#size")) === `${W}×${H}`);
    await until("scanned page live", async () => (await scannedPage.textContent("#status")).startsWith("Live"));
    if (!logLines(dataDir).some((l) => l.msg === "phone approved by pairing key")) throw new Error("not approved by key");
    if (!(await wrong.textContent("#status")).startsWith("Waiting for approval")) throw new Error("wrong key let in");
    if ((await wrong.textContent("#size")) !== "") throw new Error("page with a wrong key drew a frame");

    // A new key: the scanned address no longer opens the preview.
    await status.click("#rotateKey");
    await until("key rotated", async () => JSON.parse(await getWithHost(mobilePort, "/share.json",
      `127.0.0.1:${mobilePort}`)).url !== share.url);
  } else {
    console.log("no LAN address here: the QR code's key is not checked");
  }

  // Switched off on the status page: held pages are let through.
  await until("switch shown", async () => (await status.textContent("#privateSwitch")) === "Switch off");
  await status.click("#privateSwitch");
  await until("private preview off", () => plugin.received.some((m) => m.type === "settings_changed" &&
    m.payload.privatePreview === undefined));
  console.log("browser private preview: hold, approve, forged approval, revoke, QR key and switch OK");
  plugin.ws.close();
} catch (e) {
  failed = true;
  console.error("browser private preview test failed:", e.message);
  for (const l of logLines(dataDir).slice(-40)) console.error(JSON.stringify(l));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await exited;
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
