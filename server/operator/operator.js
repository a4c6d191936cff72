// The operator page: reads /operator/data (same origin, the session cookie) and draws it.
// Every text from the database goes in through textContent, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const REFRESH_MS = 60000;
const QUIET_AFTER_MS = 10 * 60000;

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function number(n) {
  return Number(n).toLocaleString("en-US");
}

function ago(ms, now) {
  if (ms === null) return "never";
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} d ago`;
}

function cell(row, value, className) {
  const td = document.createElement("td");
  if (className) td.className = className;
  td.textContent = value;
  row.appendChild(td);
  return td;
}

function drawCollectors(data) {
  const body = document.querySelector("#collectors tbody");
  body.replaceChildren();
  for (const c of data.collectors) {
    const row = document.createElement("tr");
    row.dataset.id = c.id;
    const who = cell(row, c.name || c.id);
    const id = document.createElement("span");
    id.className = "sub";
    id.textContent = c.id;
    who.appendChild(id);
    cell(row, c.version || "-");
    const seen = cell(row, ago(c.lastSeen, data.now));
    if (c.lastSeen !== null) seen.title = new Date(c.lastSeen).toISOString();
    cell(row, number(c.eventsToday), "n");
    cell(row, number(c.gamesToday), "n");
    cell(row, number(c.events), "n");
    cell(row, number(c.dropped), c.dropped > 0 ? "n warn" : "n");
    cell(row, number(c.missing), c.missing > 0 ? "n warn" : "n");
    const quiet = c.lastSeen === null || data.now - c.lastSeen > QUIET_AFTER_MS;
    const state = c.revoked ? "revoked" : quiet ? "quiet" : "active";
    cell(row, state, `state-${state}`);
    body.appendChild(row);
  }
  document.getElementById("empty").hidden = data.collectors.length > 0;
}

function drawTiles(data) {
  let active = 0, events = 0, games = 0, dropped = 0, missing = 0;
  for (const c of data.collectors) {
    if (!c.revoked && c.lastSeen !== null && data.now - c.lastSeen <= QUIET_AFTER_MS) active++;
    events += c.eventsToday;
    games += c.gamesToday;
    dropped += c.dropped;
    missing += c.missing;
  }
  text("t-collectors", number(data.collectors.length));
  text("t-active", `${number(active)} seen in the last 10 min`);
  text("t-events", number(events));
  text("t-games", number(games));
  text("t-dropped", number(dropped));
  text("t-missing", number(missing));
}

function drawChart(data) {
  const svg = document.getElementById("chart");
  svg.replaceChildren();
  const counts = data.perMinute.counts;
  const width = 720, height = 180, top = 4, bottom = 4;
  const max = Math.max(1, ...counts);
  const step = width / counts.length;
  for (const fraction of [0.5, 1]) {
    const line = document.createElementNS(SVG, "line");
    const y = height - bottom - (height - top - bottom) * fraction;
    line.setAttribute("class", "grid");
    line.setAttribute("x1", "0");
    line.setAttribute("x2", String(width));
    line.setAttribute("y1", String(y));
    line.setAttribute("y2", String(y));
    svg.appendChild(line);
  }
  counts.forEach((count, i) => {
    if (count === 0) return;
    const h = Math.max(1, (height - top - bottom) * count / max);
    const bar = document.createElementNS(SVG, "rect");
    bar.setAttribute("class", "bar");
    bar.setAttribute("x", String(i * step + 1));
    bar.setAttribute("y", String(height - bottom - h));
    bar.setAttribute("width", String(Math.max(1, step - 2)));
    bar.setAttribute("height", String(h));
    const title = document.createElementNS(SVG, "title");
    const minute = new Date(data.perMinute.from + i * 60000).toISOString().slice(11, 16);
    title.textContent = `${minute} UTC: ${number(count)}`;
    bar.appendChild(title);
    bar.dataset.count = String(count);
    svg.appendChild(bar);
  });
  const total = counts.reduce((a, b) => a + b, 0);
  text("chart-total", `${number(total)} in all, at most ${number(Math.max(0, ...counts))} in a minute`);
}

async function refresh() {
  const problem = document.getElementById("problem");
  try {
    const answer = await fetch("/operator/data", { cache: "no-store", credentials: "same-origin" });
    if (answer.status === 401) {
      location.reload();  // the session ended: the server shows the sign-in form
      return;
    }
    if (!answer.ok) throw new Error(`the server answered ${answer.status}`);
    const data = await answer.json();
    drawTiles(data);
    drawChart(data);
    drawCollectors(data);
    text("updated", `updated ${new Date(data.now).toISOString().slice(0, 19).replace("T", " ")} UTC`);
    problem.hidden = true;
    document.body.classList.add("ready");
  } catch (e) {
    problem.textContent = `Cannot read the figures: ${e.message}`;
    problem.hidden = false;
  }
}

refresh();
setInterval(refresh, REFRESH_MS);
