// panel.js - the web panel's behaviour: the variable table fed by the push
// stream, watch/force through the API (with the token) and the start of
// the page; panel_views.js draws the trend, the log and the health figures.
"use strict";

const state = {
  variables: [],            // from /api/variables, by position
  byIndex: new Map(),       // index -> {v, row, cells}
  selected: null,           // the variable in the force form
  trend: new Map(),         // index -> {name, bool, points: [[tick, time, value]], lastTick}
  chart: null,
  chartDirty: false,
  logLevels: new Set([0, 1, 2, 3]),
  logNext: [0, 0, 0, 0],
  client: null,             // this page's id, from the push stream's "hello"
  mine: new Set(),          // names this page watches
};
const TREND_SECONDS = 600;
const TREND_POLL_MS = 500;
const LOG_ROWS = 1000;

const $ = (id) => document.getElementById(id);

function token() { return sessionStorage.getItem("plc-token") || ""; }

function say(text) {
  $("message").textContent = text;
}

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

// A state-changing request: JSON body, the token as Bearer credentials.
async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token() },
    body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

async function act(path, body) {
  try {
    await post(path, body);
    say("");
    return true;
  } catch (e) {
    say(e.message);
    return false;
  }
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
    row.insertCell().append(trend);
    watch.addEventListener("click", (e) => { e.stopPropagation(); toggleWatch(v, watch); });
    trend.addEventListener("click", (e) => { e.stopPropagation(); toggleTrend(v, trend.checked); });
    row.addEventListener("click", () => select(v));
    state.byIndex.set(v.index, { v, row, value, forced, watch, trend, text: "-" });
  }
  applyFilter();
}

function applyFilter() {
  const wanted = $("filter").value.trim().toUpperCase();
  for (const entry of state.byIndex.values())
    entry.row.hidden = wanted !== "" && !entry.v.name.toUpperCase().includes(wanted);
}

function applySets(sets) {
  const watched = new Set(sets.watched), forced = new Set(sets.forced);
  for (const [index, entry] of state.byIndex) {
    entry.v.watched = watched.has(index);
    entry.v.forced = forced.has(index);
    entry.watch.checked = entry.v.watched;
    entry.forced.textContent = entry.v.forced ? "*" : "";
    entry.row.classList.toggle("unwatched", !entry.v.watched && !entry.v.forced);
  }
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
  if (ok) on ? state.mine.add(name) : state.mine.delete(name);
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

// ---- forcing ---------------------------------------------------------

let checkTimer = null;

function select(v) {
  if (state.selected) state.byIndex.get(state.selected.index).row.classList.remove("selected");
  state.selected = v;
  state.byIndex.get(v.index).row.classList.add("selected");
  $("force-name").textContent = v.name + " (" + v.type + ")";
  $("force-value").disabled = false;
  $("release-button").disabled = false;
  $("force-value").value = "";
  $("force-error").textContent = "";
  $("force-button").disabled = true;
  $("force-value").focus();
}

// The value is checked by the host with the terminal's own rules, so the
// page shows exactly the reason a force would be refused for.
function checkValue() {
  clearTimeout(checkTimer);
  const v = state.selected, text = $("force-value").value;
  $("force-button").disabled = true;
  if (!v || text === "") { $("force-error").textContent = ""; return; }
  checkTimer = setTimeout(async () => {
    try {
      await getJson("/api/check?name=" + encodeURIComponent(v.name) + "&value=" + encodeURIComponent(text));
      if (state.selected === v && $("force-value").value === text) {
        $("force-error").textContent = "";
        $("force-button").disabled = false;
      }
    } catch (e) {
      if (state.selected === v) $("force-error").textContent = e.message;
    }
  }, 150);
}

async function forceSelected(event) {
  event.preventDefault();
  const v = state.selected;
  if (!v) return;
  try {
    await post("/api/force", { name: v.name, value: $("force-value").value });
    $("force-error").textContent = "";
    say("forcing " + v.name);
  } catch (e) {
    $("force-error").textContent = e.message;
  }
}

// ---- push stream -----------------------------------------------------

// A new stream (first or after a reconnection) brings a new id: what this
// page watched is watched again under it.
async function rewatch(client) {
  const before = state.client;
  state.client = client;
  if (!before) return;
  for (const name of state.mine) await act("/api/watch", { name, client });
}

function connect() {
  const events = new EventSource("/api/events");
  let opened = false;
  events.onopen = () => {
    $("link").textContent = "live";
    $("link").className = "link up";
    if (opened) catchUpLog();  // messages that came while the stream was down
    opened = true;
  };
  events.onerror = () => { $("link").textContent = "reconnecting"; $("link").className = "link down"; };
  events.addEventListener("hello", (e) => rewatch(JSON.parse(e.data).client));
  events.addEventListener("values", (e) => applyValues(JSON.parse(e.data)));
  events.addEventListener("sets", (e) => applySets(JSON.parse(e.data)));
  events.addEventListener("log", (e) => addLog(JSON.parse(e.data)));
  events.addEventListener("stats", (e) => applyStats(JSON.parse(e.data)));
}

// ---- start -----------------------------------------------------------

function takeTokenFromAddress() {
  // "#token=..." in the address: the fragment never reaches the server.
  const match = location.hash.match(/token=([^&]+)/);
  if (match) {
    sessionStorage.setItem("plc-token", decodeURIComponent(match[1]));
    history.replaceState(null, "", location.pathname);
  }
  $("token").value = token();
}

async function start() {
  takeTokenFromAddress();
  $("token-save").addEventListener("click", () => {
    sessionStorage.setItem("plc-token", $("token").value.trim());
    say("token set");
  });
  $("filter").addEventListener("input", applyFilter);
  $("watch-shown").addEventListener("click", watchShown);
  $("release-all").addEventListener("click", () => act("/api/release", {}));
  $("force-value").addEventListener("input", checkValue);
  $("force-form").addEventListener("submit", forceSelected);
  $("release-button").addEventListener("click", () => state.selected && act("/api/release", { name: state.selected.name }));
  $("pause").addEventListener("change", () => { if (!$("pause").checked) drawChart(); });
  document.querySelectorAll(".log-level").forEach((b) => b.addEventListener("change", filterLog));
  try {
    state.variables = (await getJson("/api/variables")).variables;
    buildTable();
    applySets({ watched: state.variables.filter((v) => v.watched).map((v) => v.index),
                forced: state.variables.filter((v) => v.forced).map((v) => v.index) });
    applyStats(await getJson("/api/stats"));
    await loadLog();
  } catch (e) {
    say("cannot load: " + e.message);
  }
  connect();
  setInterval(pollTrend, TREND_POLL_MS);
}

document.addEventListener("DOMContentLoaded", start);
