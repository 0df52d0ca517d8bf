// End-to-end test of the helper beside a web browser: a page served from a
// second local origin (standing for any web site the designer has open)
// tries to open both of the helper's WebSockets and is refused, while the
// helper's own preview and status pages keep working in the same browser.
//
//   node --experimental-websocket origin.test.mjs <helper binary>
import fs from "node:fs";
import http from "node:http";

import { connectPlugin, launchChromium, logLines, pngRGB, startHelper } from "./harness.mjs";
import { until } from "./waits.mjs";

const W = 200, H = 100;
const { home, dataDir, profile, pluginPort, mobilePort, child, exited } = await startHelper("origin.test.mjs");

// The attacker's page: it tries both sockets and records what it got.
const attackPage = `<!doctype html><title>elsewhere</title><script>
window.results = {};
function attempt(name, url) {
  const ws = new WebSocket(url);
  ws.onmessage = (ev) => { window.results[name] = "message: " + String(ev.data).slice(0, 80); };
  ws.onopen = () => { if (!window.results[name]) window.results[name] = "open"; };
  ws.onerror = () => { if (!window.results[name]) window.results[name] = "refused"; };
  ws.onclose = () => { if (!window.results[name]) window.results[name] = "refused"; };
}
attempt("lan", "ws://127.0.0.1:${mobilePort}/");
attempt("bus", "ws://127.0.0.1:${pluginPort}/plugin?tool=figma&version=1.0");
</script>`;
const site = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(attackPage);
});
await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
const sitePort = site.address().port;

let browser;
let failed = false;
try {
  await until("LAN port", () => logLines(dataDir).some((l) => l.msg === "lan server listening"));
  const plugin = await connectPlugin(dataDir, pluginPort, W, H);
  plugin.sendImage(pngRGB(W, H, (x, y) => [x & 255, y & 255, 60]));

  browser = await launchChromium(profile);
  const evil = await browser.newPage();
  await evil.goto(`http://127.0.0.1:${sitePort}/`);
  await until("both attempts ended", () => evil.evaluate(() => Object.keys(window.results).length === 2));
  const results = await evil.evaluate(() => window.results);
  if (results.lan !== "refused" || results.bus !== "refused") {
    throw new Error(`a page of another origin got through: ${JSON.stringify(results)}`);
  }
  await until("refusals logged", () => {
    const lines = logLines(dataDir);
    return lines.some((l) => l.msg === "refusing websocket from another site's page" && l.origin === `http://127.0.0.1:${sitePort}`)
      && lines.some((l) => l.msg === "rejecting plugin connection from a web origin");
  });

  // The helper's own pages, in the same browser, still work.
  const preview = await browser.newPage();
  await preview.goto(`http://127.0.0.1:${mobilePort}/`);
  await until("preview live", async () => (await preview.textContent("#status")).startsWith("Live"));
  const status = await browser.newPage();
  await status.goto(`http://127.0.0.1:${pluginPort}/status`);
  await until("status page lists the tool", async () => (await status.textContent("#tools tbody")).includes("figma"));
  console.log("browser origin: pages of other origins refused on both ports; preview and status pages OK");
  plugin.ws.close();
} catch (e) {
  failed = true;
  console.error("browser origin test failed:", e.message);
  for (const l of logLines(dataDir).slice(-40)) console.error(JSON.stringify(l));
} finally {
  if (browser) await browser.close();
  site.close();
  child.kill("SIGTERM");
  await exited;
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
