// End-to-end test of the local sign-in page: the real helper, an account
// service over HTTPS with a certificate from a CA this test makes (trusted
// through SSL_CERT_FILE), a fake browser opener first on PATH that records
// the URL it was given, and Debian's Chromium filling in the form.
//
//   node --experimental-websocket login.test.mjs <helper binary>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";

import { connectPlugin, launchChromium, spawnHelper } from "./harness.mjs";
import { dataDirFor, envWithHome, sharedUserFileFor } from "./datadir.mjs";
import { until } from "./waits.mjs";

const helperBin = process.argv[2];
if (!helperBin) throw new Error("usage: login.test.mjs <helper binary>");

const home = fs.mkdtempSync(path.join(os.tmpdir(), "zv-login-"));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zv-login-work-"));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chromium-"));
const dataDir = dataDirFor(home);
const sharedFile = sharedUserFileFor(home);

// A test CA and a certificate for localhost that it issues.
const openssl = (...args) => execFileSync("openssl", args, { cwd: work, stdio: "pipe" });
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
  "-out", "ca.pem", "-days", "2", "-subj", "/CN=login test CA",
  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "svc.key",
  "-out", "svc.csr", "-subj", "/CN=localhost");
fs.writeFileSync(path.join(work, "svc.ext"), "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
openssl("x509", "-req", "-in", "svc.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
  "-extfile", "svc.ext", "-out", "svc.pem");

// The account service: "right-Pa55" signs in, anything else is refused with a
// message that needs escaping.
const logins = [];
const service = https.createServer({ key: fs.readFileSync(path.join(work, "svc.key")),
  cert: fs.readFileSync(path.join(work, "svc.pem")) }, (req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    res.setHeader("Content-Type", "application/json");
    if (!req.url.startsWith("/client/login?")) return res.end('{"errno":0}');
    const { email, password } = JSON.parse(body);
    logins.push(email);
    if (password !== "right-Pa55") return res.end(JSON.stringify({ errno: 3, info: "Bad <b>password</b> & co" }));
    res.end(JSON.stringify({ errno: 0, uid: 4242, email, name: "Ann", access_token: "tok-page" }));
  });
});
await new Promise((r) => service.listen(0, "127.0.0.1", r));

// The browser opener the helper runs: records its argument.
const bin = path.join(work, "bin");
fs.mkdirSync(bin);
const opened = path.join(work, "opened.txt");
fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

const { pluginPort, child, exited } = await spawnHelper(helperBin, home, {
  env: envWithHome(home, { PATH: `${bin}:${process.env.PATH}`, SSL_CERT_FILE: path.join(work, "ca.pem"),
    SSL_CERT_DIR: work, ZV_ACCOUNT_URL: `https://localhost:${service.address().port}`,
    ZV_WEBSITE_URL: "https://site.invalid" }),
});

function logText() {
  try {
    return fs.readFileSync(path.join(dataDir, "logs", "helper.log"), "utf8");
  } catch {
    return "";
  }
}

let browser;
let failed = false;
try {
  const plugin = await connectPlugin(dataDir, pluginPort);
  plugin.send("begin_login", {});
  const url = await until("the opener's URL", () => fs.readFileSync(opened, "utf8").trim());
  if (!new RegExp(`^http://127\\.0\\.0\\.1:${pluginPort}/login\\?nonce=[0-9a-f]{32}$`).test(url)) {
    throw new Error("unexpected sign-in URL " + url);
  }

  browser = await launchChromium(profile);
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto(url);
  if ((await page.title()) !== "Sign in — Zorvane") throw new Error("unexpected title " + (await page.title()));
  if ((await page.getAttribute('a:has-text("Create account")', "href")) !== "https://site.invalid/auth-signup") {
    throw new Error("sign-up link is wrong");
  }

  // A refused sign-in: the service's message shown as text, not markup.
  await page.fill("#email", "ann@example.com");
  await page.fill("#password", "wrong-Pa55");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  const err = await page.textContent(".err");
  if (err !== "Sign in failed: Bad <b>password</b> & co") throw new Error("error text shown as " + JSON.stringify(err));
  if ((await page.$$(".err b")).length !== 0) throw new Error("the error text was taken as markup");

  // The same page, the right password.
  await page.fill("#email", "ann@example.com");
  await page.fill("#password", "right-Pa55");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  await until("success page", async () => (await page.textContent("h2")) === "Signed in");
  const changed = await until("auth_changed", () =>
    plugin.received.find((m) => m.type === "auth_changed" && m.payload.isLoggedIn));
  if (changed.payload.user.email !== "ann@example.com") throw new Error("auth_changed names " + JSON.stringify(changed.payload));
  const stored = fs.readFileSync(path.join(dataDir, "auth.json"), "utf8");
  if (!stored.includes('"tok-page"') || !stored.includes('"4242"')) throw new Error("auth.json holds " + stored);
  const shared = JSON.parse(fs.readFileSync(sharedFile, "utf8"));
  if (shared.access_token !== "tok-page" || shared.uid !== "4242") throw new Error("user.json holds " + JSON.stringify(shared));

  // The nonce is spent: the same page posted again only says the session
  // expired.
  await page.goto(url);
  await page.fill("#email", "ann@example.com");
  await page.fill("#password", "right-Pa55");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  const again = await page.textContent(".err");
  if (again !== "Session expired — reopen Sign in from the plugin.") throw new Error("replayed nonce gave " + again);
  if (logins.length !== 2) throw new Error(`the service saw ${logins.length} sign-ins`);
  if (logText().includes("Pa55")) throw new Error("a password reached the log");
  console.log("browser sign-in page: refused, signed in, nonce spent OK");
} catch (e) {
  failed = true;
  console.error("browser sign-in test failed:", e.message);
  console.error(logText().split("\n").slice(-40).join("\n"));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await exited;
  service.close();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
