// SPDX-License-Identifier: Apache-2.0
// panel.js - the web panel's behaviour: the push stream and its recovery,
// the run the page shows (and its reset when the program starts again),
// the variable table, write/force/release through the API (as the user
// signed in, signin.js); panel_views.js draws the trend, the forced list, the log and
// the program's figures.
"use strict";

const state = {
  run: null,                // the run the page shows; another one resets it
  variables: [],            // from /api/variables, by position
  byIndex: new Map(),       // index -> {v, row, cells}
  selected: null,           // the variable in the write/force form
  trend: new Map(),         // index -> {name, bool, points: [[tick, time, value]], lastTick}
  chart: null,
  chartDirty: false,
  logLevels: new Set([0, 1, 2, 3]),
  logNext: [0, 0, 0, 0],    // per level: the next index not yet asked for
  logSeen: new Set(),       // "level:index" of the rows shown
  forces: [],
  client: null,             // this page's id, from the push stream's "hello"
  mine: new Set(),          // names this page watches
};
const TREND_SECONDS = 600;
const TREND_POLL_MS = 500;
const LOG_ROWS = 1000;
const RECONNECT_MAX_MS = 5000;
const SILENT_STREAM_MS = 10000;  // the host sends statistics every second
const LEVEL_NAMES = ["critical", "warning", "info", "debug"];

const $ = (id) => document.getElementById(id);

function say(text) {
  $("message").textContent = text;
}

function pad(n, width = 2) { return String(n).padStart(width, "0"); }

// "2026-12-24 13:05:07.250", local time.
function dateTimeText(seconds) {
  const d = new Date(seconds * 1000);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" +
    pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + "." + pad(d.getMilliseconds(), 3);
}

// ---- the run -----------------------------------------------------------

// Every answer and event names the program's run. A new one means the
// program started again: what the page holds of the old run goes.
function noteRun(run) {
  if (!run) return;
  if (state.run === null) { state.run = run; return; }
  if (run === state.run) return;
  state.run = run;
  say("program restarted at " + dateTimeText(Date.now() / 1000));
  if (window.plcSignIn) window.plcSignIn.refresh();  // a restarted host has forgotten its sign-ins
  if (window.plcProgram) window.plcProgram.refresh();  // a new build says so instead
  restartViews();
}

async function restartViews() {
  resetLog();
  resetTrend();
  try {
    await loadVariables();
    await loadLog();
    await loadForces();  // the new stream's "hello" watches this page's variables again
  } catch (e) {
    say("cannot load after the restart: " + e.message);
  }
}

// ---- requests ------------------------------------------------------------

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  const body = await response.json();
  noteRun(body.run);
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

// A state-changing request: JSON body, sent with the sign-in's cookie.
async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  noteRun(answer.run);
  if (response.status === 401 && window.plcSignIn) window.plcSignIn.refresh();  // the sign-in may have ended
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

async function act(path, body, quiet) {
  try {
    await post(path, body);
    if (!quiet) say("");
    return true;
  } catch (e) {
    say(e.message);
    return false;
  }
}

// An in-page question (a modal dialog would stop the page's updates).
function confirmThen(text, action) {
  $("confirm-text").textContent = text;
  $("confirm").hidden = false;
  const done = (yes) => {
    $("confirm").hidden = true;
    $("confirm-yes").onclick = $("confirm-no").onclick = null;
    if (yes) action();
  };
  $("confirm-yes").onclick = () => done(true);
  $("confirm-no").onclick = () => done(false);
  $("confirm-yes").focus();
}

// ---- variables table -------------------------------------------------

function numericType(type) { return type !== "STRING"; }

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function buildTable() {
  const body = $("vars").tBodies[0];
  body.replaceChildren();
  state.byIndex.clear();
  for (const v of state.variables) {
    const row = body.insertRow();
    row.dataset.name = v.name;
    row.dataset.index = v.index;
    cell(row, v.index);
    cell(row, v.name, "name");
    cell(row, v.type);
    const value = cell(row, "-", "value");
    const forced = cell(row, "", "forced");
    const watch = document.createElement("input");
    watch.type = "checkbox";
    watch.className = "watch";
    watch.title = "watch";
    row.insertCell().append(watch);
    const trend = document.createElement("input");
    trend.type = "checkbox";
    trend.className = "trend";
    trend.title = "trend";
    trend.disabled = !numericType(v.type);
    trend.checked = state.trend.has(v.index);
    row.insertCell().append(trend);
    watch.addEventListener("click", (e) => { e.stopPropagation(); toggleWatch(v, watch); });
    trend.addEventListener("click", (e) => { e.stopPropagation(); toggleTrend(v, trend.checked); });
    row.addEventListener("click", () => select(v));
    state.byIndex.set(v.index, { v, row, value, forced, watch, trend, text: "-" });
  }
  applyFilter();
}

async function loadVariables() {
  state.variables = (await getJson("/api/variables")).variables;
  const selected = state.selected && state.selected.name;
  buildTable();
  applySets({ watched: state.variables.filter((v) => v.watched).map((v) => v.index),
              forced: state.variables.filter((v) => v.forced).map((v) => v.index) });
  const again = state.variables.find((v) => v.name === selected);
  if (again) select(again, true);
}

function applyFilter() {
  const wanted = $("filter").value.trim().toUpperCase();
  for (const entry of state.byIndex.values())
    entry.row.hidden = wanted !== "" && !entry.v.name.toUpperCase().includes(wanted);
}

// The tick is this page's own watch; a watch of another front end or page
// only marks the cell.
function showWatch(entry) {
  const mine = state.mine.has(entry.v.name);
  entry.watch.checked = mine;
  entry.watch.title = mine ? "watched by you" : entry.v.watched ? "watched by another front end" : "watch";
  entry.watch.parentElement.classList.toggle("elsewhere", entry.v.watched && !mine);
}

function applySets(sets) {
  const watched = new Set(sets.watched), forced = new Set(sets.forced);
  let forcedChanged = false;
  for (const [index, entry] of state.byIndex) {
    entry.v.watched = watched.has(index);
    forcedChanged = forcedChanged || entry.v.forced !== forced.has(index);
    entry.v.forced = forced.has(index);
    showWatch(entry);
    entry.forced.textContent = entry.v.forced ? "*" : "";
    entry.row.classList.toggle("unwatched", !entry.v.watched && !entry.v.forced);
  }
  if (forcedChanged || forced.size !== state.forces.length) loadForces();
}

function showValue(value) {
  if (value === true) return "TRUE";
  if (value === false) return "FALSE";
  return String(value);
}

function applyValues(event) {
  for (const [index, value, forced] of event.values) {
    const entry = state.byIndex.get(index);
    if (!entry) continue;
    const text = showValue(value);
    if (entry.text !== text) {
      entry.text = text;
      entry.value.textContent = text;
    }
    entry.forced.textContent = forced ? "*" : "";
  }
}

// This page's own watches: named by the id its push stream gave it, they
// end half a minute after the page is gone.
async function watchOwn(name, on) {
  const ok = await act(on ? "/api/watch" : "/api/unwatch", state.client ? { name, client: state.client } : { name });
  if (ok) {
    on ? state.mine.add(name) : state.mine.delete(name);
    const entry = [...state.byIndex.values()].find((e) => e.v.name === name);
    if (entry) {
      entry.v.watched = entry.v.watched || on;
      showWatch(entry);
    }
  }
  return ok;
}

async function toggleWatch(v, box) {
  const wanted = box.checked;
  box.checked = !wanted;  // the push stream's "sets" event shows the outcome
  if (await watchOwn(v.name, wanted)) box.checked = wanted;
  if (!wanted) toggleTrend(v, false);
}

async function watchShown() {
  for (const entry of state.byIndex.values())
    if (!entry.row.hidden && !entry.v.watched)
      if (!(await watchOwn(entry.v.name, true))) return;
}

// ---- write and force -------------------------------------------------

let checkTimer = null;

function select(v, keepValue) {
  if (state.selected) {
    const old = state.byIndex.get(state.selected.index);
    if (old) old.row.classList.remove("selected");
  }
  state.selected = v;
  state.byIndex.get(v.index).row.classList.add("selected");
  $("force-name").textContent = v.name + " (" + v.type + ")";
  $("force-value").disabled = false;
  $("release-button").disabled = false;
  if (keepValue) return;
  $("force-value").value = "";
  $("force-error").textContent = "";
  $("force-button").disabled = $("write-button").disabled = true;
  $("force-value").focus();
}

// The value is checked by the host with the terminal's own rules, so the
// page shows exactly the reason a write or force would be refused for.
function checkValue() {
  clearTimeout(checkTimer);
  const v = state.selected, text = $("force-value").value;
  $("force-button").disabled = $("write-button").disabled = true;
  if (!v || text === "") { $("force-error").textContent = ""; return; }
  checkTimer = setTimeout(async () => {
    try {
      await getJson("/api/check?name=" + encodeURIComponent(v.name) + "&value=" + encodeURIComponent(text));
      if (state.selected === v && $("force-value").value === text) {
        $("force-error").textContent = "";
        $("force-button").disabled = $("write-button").disabled = false;
      }
    } catch (e) {
      if (state.selected === v) $("force-error").textContent = e.message;
    }
  }, 150);
}

async function change(path, v, value, done) {
  try {
    await post(path, { name: v.name, value });
    $("force-error").textContent = "";
    say(done);
    loadForces();
  } catch (e) {
    $("force-error").textContent = e.message;
  }
}

function forceSelected(event) {
  event.preventDefault();
  const v = state.selected, value = $("force-value").value;
  if (!v || $("force-button").disabled) return;
  confirmThen("force " + v.name + " to " + value + "? It stays until released.",
              () => change("/api/force", v, value, "forcing " + v.name));
}

function writeSelected() {
  const v = state.selected, value = $("force-value").value;
  if (!v) return;
  change("/api/write", v, value, "wrote " + value + " into " + v.name + " once");
}

function releaseAll() {
  const n = state.forces.length;
  if (n === 0) return;
  confirmThen("release all " + n + " forced variable" + (n === 1 ? "" : "s") + "?", async () => {
    if (await act("/api/release", {})) say("released " + n);
    loadForces();
  });
}

// ---- push stream -----------------------------------------------------

// A new stream (first or after a reconnection) brings a new id: what this
// page watched is watched again under it.
async function rewatch(client) {
  const before = state.client;
  state.client = client;
  if (!before) {
    if (state.variables.length) restoreTrendChoice();  // the first stream of this page: the trend as it was
    return;
  }
  for (const name of state.mine) await act("/api/watch", { name, client }, true); // quiet: the message shown stays
}

// EventSource gives up for good after a refused stream (503) and retries
// a broken one only at its own pace, so the page reconnects by itself:
// after any error or a silent spell, with a backoff of up to 5 s.
const stream = { source: null, attempt: 0, timer: null, watchdog: null, lastEvent: 0 };

// With the host out of reach nothing on the page is live: the run badge
// and the values go grey until the stream is back.
function showLink(text, up) {
  $("link").textContent = text;
  $("link").className = "link " + (up ? "up" : "down");
  document.body.classList.toggle("offline", !up);
}

function heard() { stream.lastEvent = Date.now(); }

function connect() {
  stream.timer = null;
  const source = new EventSource("/api/events");
  stream.source = source;
  heard();
  source.onopen = () => {
    if (stream.attempt > 0) catchUp();  // what came while the stream was down
    stream.attempt = 0;
    heard();
    showLink("live", true);
  };
  source.onerror = () => reconnect();
  const on = (name, apply) => source.addEventListener(name, (e) => {
    heard();
    const data = JSON.parse(e.data);
    noteRun(data.run);
    apply(data);
  });
  on("hello", (data) => rewatch(data.client));
  on("values", applyValues);
  on("sets", applySets);
  on("log", addLog);
  on("stats", applyStats);
  on("alarm", onAlarmEvent);  // panel_alarms.js
}

function reconnect() {
  if (stream.source) { stream.source.close(); stream.source = null; }
  if (stream.timer) return;
  stream.attempt++;
  showLink("reconnecting (attempt " + stream.attempt + ")", false);
  const delay = Math.min(RECONNECT_MAX_MS, 250 * 2 ** stream.attempt);
  stream.timer = setTimeout(connect, delay);
}

function watchStream() {
  if (stream.source && Date.now() - stream.lastEvent > SILENT_STREAM_MS) reconnect();
}

async function catchUp() {
  try {
    if (state.variables.length === 0) {  // the host was not there when the page loaded
      await loadVariables();
      await loadLog();
    }
  } catch (e) {
    say("cannot load: " + e.message);
  }
  await catchUpLog();
  loadForces();
}

// ---- start -----------------------------------------------------------

async function start() {
  $("filter").addEventListener("input", applyFilter);
  $("watch-shown").addEventListener("click", watchShown);
  $("release-all").addEventListener("click", releaseAll);
  $("force-value").addEventListener("input", checkValue);
  $("force-form").addEventListener("submit", forceSelected);
  $("write-button").addEventListener("click", writeSelected);
  $("release-button").addEventListener("click", () => state.selected &&
    act("/api/release", { name: state.selected.name }).then(loadForces));
  $("pause").addEventListener("change", () => { if (!$("pause").checked) drawChart(); });
  $("trend-range").addEventListener("change", changeRange);
  $("csv").addEventListener("click", downloadCsv);
  document.querySelectorAll(".log-level").forEach((b) => b.addEventListener("change", filterLog));
  try {
    await loadVariables();
    applyStats(await getJson("/api/stats"));
    await loadLog();
    await loadForces();
  } catch (e) {
    say("cannot load: " + e.message);
  }
  connect();
  setInterval(watchStream, 1000);
  setInterval(pollTrend, TREND_POLL_MS);
}

document.addEventListener("DOMContentLoaded", start);
