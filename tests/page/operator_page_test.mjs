// The aggregator's operator page in Debian's Chromium, against a real `parlow-aggregator serve`
// on SQLite with an admin token file. Two collectors enroll and upload through HTTP (the
// operator_feed program, the collector's own envelope writer); the test signs in through the
// form and checks the page against what was sent, then saves a screenshot.
//   node operator_page_test.mjs --aggregator <parlow-aggregator> --feed <operator_feed> --shots <folder>
// (--shots docs/images renews the picture in the documentation).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

const require = createRequire(import.meta.url);

function argument(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`operator_page_test: missing ${name}`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

const aggregator = path.resolve(argument("--aggregator"));
const feed = path.resolve(argument("--feed"));
const shotsDir = path.resolve(argument("--shots"));
const browserPath = "/usr/bin/chromium";

let playwright;
try {
  playwright = require("playwright-core");
} catch (e) {
  console.error("operator_page_test: playwright-core is not installed; run scripts/setup (npm ci in tests/page)");
  process.exit(1);
}

const work = mkdtempSync(path.join(os.tmpdir(), "parlow-operator-page-"));
const db = `sqlite:${path.join(work, "agg.db")}`;
const token = `op-${execFileSync("openssl", ["rand", "-hex", "24"]).toString().trim()}`;
const tokenFile = path.join(work, "admin-token");
writeFileSync(tokenFile, `${token}\n`, { mode: 0o600 });
const logFile = path.join(work, "serve.log");

// Waits for `ready()` to be true, polling; a generous deadline, since the machine is shared.
async function waitFor(ready, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await ready();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const codes = execFileSync(aggregator, ["invite", "create", "--db", db, "--count", "3"]).toString().trim().split("\n");
assert.equal(codes.length, 3);

let serveLog = "";
const server = spawn(aggregator, ["serve", "--db", db, "--listen", "127.0.0.1:0", "--admin-token-file", tokenFile],
                     { stdio: ["ignore", "pipe", "pipe"] });
server.stdout.on("data", (d) => { serveLog += d; });
server.stderr.on("data", (d) => { serveLog += d; });
const serverExit = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));

let browser;
let failed = false;
try {
  const port = await waitFor(() => {
    const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(serveLog);
    return m && Number(m[1]);
  }, "the aggregator to listen");
  const base = `http://127.0.0.1:${port}`;

  const feedOne = (code, id, name, minutes, ...more) => JSON.parse(execFileSync(
    feed, ["--port", String(port), "--code", code, "--id", id, "--name", name, "--minutes", String(minutes), ...more])
    .toString());
  const fed = [feedOne(codes[0], "scrim-pc", "Scrim PC", 45, "--faults"), feedOne(codes[1], "lab-7", "Lab PC 7", 4)];

  // Without a session the data answers nobody.
  assert.equal((await fetch(`${base}/operator/data`)).status, 401);

  browser = await playwright.chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  // A blocked inline script or style (the content policy) shows here as a console error.
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("request", (r) => requests.push(r.url()));

  // The sign-in form: a wrong token is refused on the form, the right one opens the page.
  await page.goto(`${base}/`);
  await page.fill("#token", `${token}-wrong`);
  await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
  assert.match(await page.locator(".error").innerText(), /not the admin token/);
  problems.length = 0;  // the 401 of the refused form is logged as a failed load
  await page.fill("#token", token);
  await Promise.all([page.waitForURL(`${base}/`), page.click("button[type=submit]")]);
  await page.waitForSelector("body.ready", { timeout: 30000 });
  assert.ok(!page.url().includes(token), "the token went into a URL");
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, "Strict");
  assert.ok(!cookies[0].value.includes(token), "the cookie carries the token");

  // One row per collector, with what each sent.
  const rows = page.locator("#collectors tbody tr");
  assert.equal(await rows.count(), 2);
  const cells = async (id) => page.locator(`#collectors tbody tr[data-id="${id}"] td`).allInnerTexts();
  const scrim = await cells("scrim-pc");
  assert.equal(scrim[0], "Scrim PC\nscrim-pc");
  assert.equal(scrim[1], "0.9.2");
  assert.match(scrim[2], /s ago$/);
  const n = (x) => Number(x).toLocaleString("en-US");
  assert.deepEqual(scrim.slice(3, 8), [n(fed[0].eventsToday), n(fed[0].games), n(fed[0].events),
                                       n(fed[0].dropped), n(fed[0].missing)]);
  assert.equal(scrim[8], "active");
  const lab = await cells("lab-7");
  assert.equal(lab[0], "Lab PC 7\nlab-7");
  assert.deepEqual(lab.slice(3, 8), [n(fed[1].eventsToday), "0", n(fed[1].events), "0", "0"]);

  // The tiles add up the collectors.
  const tile = (id) => page.locator(`#${id}`).innerText();
  assert.equal(await tile("t-collectors"), "2");
  assert.equal(await tile("t-events"), n(fed[0].eventsToday + fed[1].eventsToday));
  assert.equal(await tile("t-games"), n(fed[0].games));
  assert.equal(await tile("t-dropped"), n(fed[0].dropped));
  assert.equal(await tile("t-missing"), n(fed[0].missing));

  // One bar per minute that had observations, in time order, each with that minute's count.
  const sent = new Map();
  for (const f of fed) {
    for (const [minute, count] of Object.entries(f.perMinute)) sent.set(Number(minute), (sent.get(Number(minute)) || 0) + count);
  }
  const expected = [...sent.entries()].sort((a, b) => a[0] - b[0]).map(([, count]) => count);
  const bars = await page.locator("#chart rect.bar").evaluateAll(
    (all) => all.map((b) => ({ count: Number(b.dataset.count), x: Number(b.getAttribute("x")),
                               height: Number(b.getAttribute("height")) })));
  assert.deepEqual(bars.map((b) => b.count), expected);
  for (let i = 1; i < bars.length; i++) assert.ok(bars[i].x > bars[i - 1].x, "bars out of time order");
  const tallest = bars.reduce((a, b) => (b.count > a.count ? b : a));
  const shortest = bars.reduce((a, b) => (b.count < a.count ? b : a));
  assert.ok(tallest.height > shortest.height, "bar heights do not follow the counts");

  // Nothing but the page's own files and data was fetched; nothing was blocked or failed.
  for (const url of requests) assert.ok(url.startsWith(`${base}/`), `an outside request: ${url}`);
  assert.deepEqual(problems, []);

  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, "operator-page.png"), fullPage: true });

  // A collector names itself: its name is text on the page, however it looks.
  const hostileName = "<img src=x onerror=\"window.__xss=1\">";
  feedOne(codes[2], "odd-name", hostileName, 1);
  await page.reload();
  await page.waitForSelector('#collectors tbody tr[data-id="odd-name"]', { timeout: 30000 });
  assert.equal((await cells("odd-name"))[0], `${hostileName}\nodd-name`);
  assert.equal(await page.locator("#collectors img").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(problems, []);

  // Signing out ends the session in the browser: the form comes back.
  await Promise.all([page.waitForURL(`${base}/`), page.click("header button[type=submit]")]);
  await page.waitForSelector("#token");
  await context.close();
  console.log("ok   operator page: sign-in, collectors, tiles, chart, screenshot");
} catch (e) {
  failed = true;
  console.log(`FAIL operator page\n     ${String((e && e.stack) || e).split("\n").join("\n     ")}`);
} finally {
  if (browser) await browser.close();
  server.kill("SIGTERM");
  const { code, signal } = await serverExit;
  if (code !== 0) {
    failed = true;
    console.log(`FAIL the aggregator exited with ${code ?? signal}\n${serveLog}`);
  }
  if (serveLog.includes(token)) {
    failed = true;
    console.log("FAIL the admin token is in the aggregator's log");
  }
  if (failed) console.log(`the aggregator's output:\n${serveLog}`);
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
