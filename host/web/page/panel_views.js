// SPDX-License-Identifier: Apache-2.0
// panel_views.js - the web panel's trend chart (from the session's history,
// kept by change, drawn by the built-in chart library) with its cursor
// readout and CSV export, the forced list, the log and the program's
// figures. Shares the page's state and helpers with panel.js.
"use strict";

// ---- trend -----------------------------------------------------------
//
// "live" shows the last ten minutes from the session's memory; a longer
// range shows each recorded variable from the lasting history's summaries
// (/api/history/range: min, max and last per bucket, drawn as a band
// around the last value); a variable that is not recorded has nothing there.

// Each BOOL gets a lane of its own on the right axis: 0 at the bottom of
// its lane, 1 at the top, so that several BOOLs never hide each other.
const LANE = 1.25, LANE_HIGH = 0.8;

async function toggleTrend(v, on) {
  const entry = state.byIndex.get(v.index);
  if (!on) {
    state.trend.delete(v.index);
    entry.trend.checked = false;
    saveTrendChoice();
    rebuildChart();
    return;
  }
  if (!state.mine.has(v.name) && !(await watchOwn(v.name, true))) {
    entry.trend.checked = false;
    return;
  }
  entry.trend.checked = true;
  state.trend.set(v.index, { name: v.name, bool: v.type === "BOOL", points: [], lastTick: 0, archive: [] });
  state.archiveLoaded = 0;
  saveTrendChoice();
  rebuildChart();
  pollTrend();
}

// The trend's variables outlast a reload (kept by name in this browser).
const TREND_KEY = "plc-trend";

function saveTrendChoice() {
  try {
    localStorage.setItem(TREND_KEY, JSON.stringify([...state.trend.values()].map((s) => s.name)));
  } catch (e) { /* storage off: the choice lasts as long as the page */ }
}

async function restoreTrendChoice() {
  let names = [];
  try {
    names = JSON.parse(localStorage.getItem(TREND_KEY) || "[]");
  } catch (e) { return; }
  if (!Array.isArray(names)) return;
  for (const name of names.slice(0, 32)) {
    const v = state.variables.find((x) => x.name === name);
    if (v && numericType(v.type) && !state.trend.has(v.index)) await toggleTrend(v, true);
  }
}

function resetTrend() {
  for (const series of state.trend.values()) {
    series.points = [];
    series.lastTick = 0;
  }
  rebuildChart();
}

const ARCHIVE_BUCKETS = 1000;
const ARCHIVE_REFRESH_MS = 10000;

function archiveRange() { return Number($("trend-range").value) || 0; }

async function loadArchive() {
  const range = archiveRange();
  const to = Date.now() / 1000, from = to - range;
  const missing = [];
  for (const series of state.trend.values()) {
    try {
      const h = await getJson("/api/history/range?name=" + encodeURIComponent(series.name) + "&from=" + from +
                              "&to=" + to + "&points=" + ARCHIVE_BUCKETS);
      series.archive = h.buckets;
    } catch (e) {
      series.archive = [];
      missing.push(series.name);
    }
  }
  state.archiveLoaded = Date.now();
  $("trend-note").textContent = missing.length ? "not recorded: " + missing.join(", ") : "";
  state.chartDirty = true;
}

async function changeRange() {
  state.archiveLoaded = 0;
  $("trend-note").textContent = "";
  rebuildChart();
  pollTrend();
}

async function pollTrend() {
  if (archiveRange() > 0) {
    if (Date.now() - (state.archiveLoaded || 0) >= ARCHIVE_REFRESH_MS) await loadArchive();
    if (state.chartDirty && !$("pause").checked) drawChart();
    return;
  }
  for (const [index, series] of state.trend) {
    try {
      const h = await getJson("/api/history?name=" + encodeURIComponent(series.name) + "&since=" + series.lastTick);
      if (state.trend.get(index) !== series || h.points.length === 0) continue;
      series.points.push(...h.points);
      series.lastTick = h.points[h.points.length - 1][0];
      const oldest = series.points[series.points.length - 1][1] - TREND_SECONDS;
      let drop = 0;
      while (drop < series.points.length && series.points[drop][1] < oldest) drop++;
      if (drop) series.points.splice(0, drop);
      state.chartDirty = true;
    } catch (e) {
      // Not watched any more (another panel or the terminal): keep what is drawn.
    }
  }
  if (state.chartDirty && !$("pause").checked) drawChart();
}

// Rows of the values as they are: [Date, value per series], one per tick
// (with a range from the lasting history: one per bucket, each value
// [min, last, max]).
function chartRows() {
  const series = [...state.trend.values()];
  const rows = new Map();
  if (archiveRange() > 0) {
    series.forEach((s, k) => {
      for (const [start, min, max, last] of s.archive || []) {
        let row = rows.get(start);
        if (!row) {
          row = [new Date(start * 1000), ...series.map(() => null)];
          rows.set(start, row);
        }
        row[k + 1] = [min, last, max];
      }
    });
    return [...rows.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  }
  series.forEach((s, k) => {
    for (const [tick, time, value] of s.points) {
      let row = rows.get(tick);
      if (!row) {
        row = [new Date(time * 1000), ...series.map(() => null)];
        rows.set(tick, row);
      }
      row[k + 1] = value;
    }
  });
  return [...rows.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
}

function lanes() {
  const out = new Map();
  let k = 0;
  for (const s of state.trend.values()) if (s.bool) out.set(s.name, k++);
  return out;
}

// The rows as drawn: BOOLs moved into their lanes.
function plotRows(rows, laneOf) {
  const series = [...state.trend.values()];
  return rows.map((row) => row.map((value, k) => {
    if (k === 0 || value === null) return value;
    const lane = laneOf.get(series[k - 1].name);
    const place = (v) => lane === undefined ? v : lane * LANE + v * LANE_HIGH;
    return Array.isArray(value) ? value.map(place) : place(value);
  }));
}

function shownValue(y, name, laneOf) {
  const lane = laneOf.get(name);
  if (lane === undefined) return String(y);
  return String(Math.round((y - lane * LANE) / LANE_HIGH));
}

function rebuildChart() {
  if (state.chart) { state.chart.destroy(); state.chart = null; }
  $("chart-empty").hidden = state.trend.size > 0;
  state.chartDirty = true;
  drawChart();
}

// Wall-clock labels with the date when the shown window crosses midnight;
// milliseconds only once zoomed below whole seconds (granularity 7 is the
// chart library's "secondly").
function timeAxisLabel(ms, fromMs, toMs, granularity) {
  const text = dateTimeText(ms / 1000);  // "YYYY-MM-DD HH:MM:SS.mmm"
  const time = granularity < 7 ? text.slice(11) : text.slice(11, 19);
  const crosses = new Date(fromMs).toDateString() !== new Date(toMs).toDateString();
  return crosses ? text.slice(5, 10) + " " + time : time;
}

// The chart library writes tick labels and its legend as HTML: whatever
// comes from the variable list goes in as text.
function htmlText(text) {
  return String(text).replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
}

// The legend: the time and each shown value (our formatters give text).
function legendHtml(data) {
  if (data.x == null) return data.series.map((s) => htmlText(s.label)).join("  ");
  return htmlText(dateTimeText(data.x / 1000)) + "  " + data.series.filter((s) => s.isVisible && s.y != null)
    .map((s) => htmlText(s.label) + ": " + htmlText(s.yHTML === undefined ? s.y : s.yHTML))
    .join("  ");
}

function readout(x, points, laneOf) {
  const values = points.filter((p) => p.yval !== null && !Number.isNaN(p.yval))
    .map((p) => p.name + " = " + shownValue(p.yval, p.name, laneOf));
  $("readout").textContent = dateTimeText(x / 1000) + "   " + values.join("   ");
}

function drawChart() {
  const series = [...state.trend.values()];
  if (series.length === 0) return;
  const rows = chartRows();
  if (rows.length === 0) return;
  state.chartDirty = false;
  const laneOf = lanes();
  const file = plotRows(rows, laneOf);
  if (state.chart) {
    state.chart.updateOptions({ file });
    return;
  }
  const numeric = series.some((s) => !s.bool);
  const boolAxis = numeric ? "y2" : "y";
  const perSeries = {};
  for (const s of series) if (s.bool) perSeries[s.name] = { axis: boolAxis, stepPlot: true };
  const laneTicks = () => [...laneOf.entries()].flatMap(([name, k]) =>
    [{ v: k * LANE, label: "0" }, { v: k * LANE + LANE_HIGH, label: "1 " + htmlText(name) }]);
  const boolOptions = {
    valueRange: [-0.2, Math.max(1, laneOf.size) * LANE],
    ticker: laneTicks,
    drawGrid: !numeric,
    axisLabelWidth: 110,
  };
  const axes = {
    x: {
      axisLabelFormatter: (date, granularity, opts, chart) => {
        const [from, to] = chart.xAxisRange();
        return timeAxisLabel(date.getTime(), from, to, granularity);
      },
      axisLabelWidth: 120, pixelsPerLabel: 130,
      valueFormatter: (ms) => dateTimeText(ms / 1000),
    },
    y: numeric ? { valueFormatter: (y, o, name) => shownValue(y, name, laneOf) } : boolOptions,
  };
  if (numeric && laneOf.size) axes.y2 = boolOptions;
  for (const key of Object.keys(axes))
    if (key !== "x" && !axes[key].valueFormatter) axes[key].valueFormatter = (y, o, name) => shownValue(y, name, laneOf);
  state.chart = new Dygraph($("chart"), file, {
    labels: ["time", ...series.map((s) => s.name)],
    series: perSeries,
    connectSeparatedPoints: true,
    customBars: archiveRange() > 0,  // the band from min to max of each bucket
    stepPlot: true,             // a value holds until the next point: points are kept by change
    axes,
    legend: "always",
    legendFormatter: legendHtml,
    labelsSeparateLines: false,
    animatedZooms: false,
    highlightCallback: (event, x, points) => readout(x, points, laneOf),
  });
}

// The shown window (zoomed or whole) as comma-separated values: local
// date and time, Unix seconds, then each variable (BOOL as 0/1).
function csvOfShownWindow() {
  const series = [...state.trend.values()];
  const rows = chartRows();
  const [from, to] = state.chart ? state.chart.xAxisRange() : [-Infinity, Infinity];
  const quote = (text) => /[",\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
  const lines = [["time", "unix_s", ...series.map((s) => quote(s.name))].join(",")];
  for (const [date, ...values] of rows) {
    const ms = date.getTime();
    if (ms < from || ms > to) continue;
    lines.push([dateTimeText(ms / 1000), (ms / 1000).toFixed(3),
                ...values.map((v) => v === null ? "" : String(Array.isArray(v) ? v[1] : v))].join(","));
  }
  return lines.join("\n") + "\n";
}

// With a range from the lasting history: each recorded variable's points
// of the range as the host exports them (one file a variable).
function downloadRecordedCsv() {
  const to = Date.now() / 1000, from = to - archiveRange();
  for (const series of state.trend.values()) {
    if (!series.archive || series.archive.length === 0) continue;
    const link = document.createElement("a");
    link.href = "/api/history.csv?name=" + encodeURIComponent(series.name) + "&from=" + from + "&to=" + to;
    link.download = series.name + ".csv";
    document.body.append(link);
    link.click();
    link.remove();
  }
}

function downloadCsv() {
  if (state.trend.size === 0) { say("nothing on the trend to export"); return; }
  if (archiveRange() > 0) { downloadRecordedCsv(); return; }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([csvOfShownWindow()], { type: "text/csv" }));
  link.download = "trend " + dateTimeText(Date.now() / 1000).slice(0, 19).replace(/:/g, "-") + ".csv";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// ---- forced list -------------------------------------------------------

async function loadForces() {
  try {
    state.forces = (await getJson("/api/forces")).forces;
  } catch (e) {
    return;  // the next change or reconnection asks again
  }
  const body = $("forces").tBodies[0];
  body.replaceChildren();
  for (const f of state.forces) {
    const row = body.insertRow();
    row.dataset.name = f.name;
    cell(row, f.name);
    cell(row, f.value);
    cell(row, f.owner);
    cell(row, dateTimeText(f.since));
    const release = document.createElement("button");
    release.type = "button";
    release.textContent = "release";
    release.addEventListener("click", async () => {
      if (await act("/api/release", { name: f.name })) say("released " + f.name);
      loadForces();
    });
    row.insertCell().append(release);
  }
  const n = state.forces.length;
  $("forces-count").textContent = n;
  $("release-all").disabled = n === 0;
  $("release-all").textContent = n ? "release all (" + n + ")" : "release all";
}

// ---- log -------------------------------------------------------------

// One list in time order: rows are placed by (time, level, index), since
// the levels arrive one after the other.
function logKey(entry) { return [entry.held ? entry.time : 0, entry.level, entry.index]; }

function before(a, b) {
  for (let k = 0; k < 3; k++) if (a[k] !== b[k]) return a[k] < b[k];
  return false;
}

function addLog(entry) {
  const id = entry.level + ":" + entry.index;
  if (state.logSeen.has(id)) return;
  state.logSeen.add(id);
  state.logNext[entry.level] = Math.max(state.logNext[entry.level], entry.index + 1);
  const body = $("log").tBodies[0];
  const key = logKey(entry);
  let next = null;
  for (let k = body.rows.length - 1; k >= 0; k--) {
    if (!before(key, body.rows[k].logKey)) break;
    next = body.rows[k];
  }
  const row = document.createElement("tr");
  body.insertBefore(row, next);
  row.logKey = key;
  row.dataset.level = entry.level;
  row.className = "level-" + entry.level;
  row.hidden = !state.logLevels.has(entry.level);
  cell(row, entry.held ? dateTimeText(entry.time) : "-");
  cell(row, LEVEL_NAMES[entry.level] || entry.level);
  cell(row, entry.index);
  cell(row, entry.held ? entry.tick : "-");
  cell(row, entry.held ? entry.text : "(no longer held)");
  while (body.rows.length > LOG_ROWS) {
    const first = body.rows[0];
    state.logSeen.delete(first.dataset.level + ":" + first.cells[2].textContent);
    first.remove();
  }
  if ($("log-follow").checked) $("log-scroll").scrollTop = $("log-scroll").scrollHeight;
}

function resetLog() {
  $("log").tBodies[0].replaceChildren();
  state.logSeen.clear();
  state.logNext = [0, 0, 0, 0];
}

async function loadLog() {
  const entries = [];
  for (let level = 0; level < 4; level++) {
    const head = await getJson("/api/log?level=" + level + "&max=0");
    const since = Math.max(0, head.count - 200);
    const page = await getJson("/api/log?level=" + level + "&since=" + since + "&max=200");
    entries.push(...page.entries);
  }
  entries.sort((a, b) => before(logKey(a), logKey(b)) ? -1 : before(logKey(b), logKey(a)) ? 1 : 0);
  entries.forEach(addLog);
}

async function catchUpLog() {
  try {
    for (let level = 0; level < 4; level++) {
      const page = await getJson("/api/log?level=" + level + "&since=" + state.logNext[level] + "&max=200");
      page.entries.forEach(addLog);
    }
  } catch (e) {
    say("cannot load the log: " + e.message);
  }
}

function filterLog() {
  state.logLevels = new Set([...document.querySelectorAll(".log-level")].filter((b) => b.checked)
    .map((b) => Number(b.value)));
  for (const row of $("log").tBodies[0].rows)
    row.hidden = !state.logLevels.has(Number(row.dataset.level));
}

// ---- program figures -------------------------------------------------

function ms(x) { return x.toFixed(1); }

function durationText(seconds) {
  const s = Math.floor(seconds);
  const days = Math.floor(s / 86400);
  const clock = pad(Math.floor(s / 3600) % 24) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60);
  return days ? days + " d " + clock : clock;
}

// A figure as words: nested ones as "key value" pairs, never as JSON.
function figureText(value) {
  if (value === null || typeof value !== "object") return String(value);
  return "(" + Object.entries(value).map(([k, v]) => k.replace(/_/g, " ") + " " + figureText(v)).join(", ") + ")";
}

function applyStats(s) {
  const running = s.state === "RUN";
  $("state").textContent = s.state || "-";
  $("state").className = "state" + (running ? " run" : "");
  // While stopped the values are the last ones of the run: greyed, with the time.
  document.body.classList.toggle("stopped", !running);
  $("stopped-note").textContent = !running && s.stopped_at ? "stopped at " + dateTimeText(s.stopped_at).slice(0, 19)
    : "";
  $("h-state").textContent = s.state || "-";
  if (typeof s.uptime_s === "number") {
    $("h-uptime").textContent = durationText(s.uptime_s);
    $("h-started").textContent = dateTimeText(Date.now() / 1000 - s.uptime_s).slice(0, 19);
  }
  $("h-realtime").textContent = s.realtime ? s.realtime : "normal scheduling";
  $("h-retain").textContent = s.retain;
  $("h-retain-saved").textContent = s.retain_written ? dateTimeText(s.retain_written) : "never";
  $("h-cycles").textContent = s.cycles;
  $("h-lost").textContent = s.lost_cycles;
  $("h-period").textContent = ms(s.base_period_ms) + " ms";
  $("h-buffers").textContent = s.buffers;
  const i = s.interval_ms;
  $("h-interval").textContent = s.intervals ? [i.min, i.mean, i.max, i.sd].map(ms).join(" / ") + " ms" : "-";
  $("h-module").textContent = s.module_path;
  $("h-id").textContent = s.plc_id === null ? "(not set)" : s.plc_id;
  $("module").textContent = s.module_path;
  // Each front end's own figures (the MQTT connection state, messages sent, reconnects...).
  const fronts = Object.entries(s.front_ends || {});
  $("h-front-ends").textContent = fronts.length ? fronts.map(([name, figures]) => name + ": " +
    Object.entries(figures).map(([k, v]) => k.replace(/_/g, " ") + " " + figureText(v)).join(", ")).join("; ")
    : "-";
  drawHistogram(s.histogram);
  applyFrontEnds(s.front_ends);
  applyIoDevices((s.front_ends || {}).io);
}

// The field I/O's device pane: one row per device, shown with --io only.
function applyIoDevices(io) {
  const table = $("io-devices");
  const devices = Object.entries((io && io.devices) || {});
  table.hidden = devices.length === 0;
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const [name, d] of devices) {
    const row = body.insertRow();
    const poll = d.poll_ms_p50 === null ? "-" : ms(d.poll_ms_p50) + " / " + ms(d.poll_ms_p99) + " ms";
    const good = d.last_good_poll === null ? "never" : dateTimeText(d.last_good_poll);
    for (const text of [name, d.online ? "online" : "offline", d.last_error || "-", d.requests, d.failures,
      d.reconnects, poll, good]) row.insertCell().textContent = text;
    row.className = d.online ? "" : "offline";
  }
}

// Each front end's own figures (the Modbus server's counters, ...), one
// line per front end: "connections.now 2, requests 310, ...".
function applyFrontEnds(frontEnds) {
  const flatten = (value, path) => value !== null && typeof value === "object"
    ? Object.entries(value).flatMap(([k, v]) => flatten(v, path ? path + "." + k : k))
    : [path + " " + value];
  const box = $("front-ends");
  box.replaceChildren();
  for (const [name, figures] of Object.entries(frontEnds || {})) {
    const term = document.createElement("dt");
    term.textContent = name;
    const figuresText = document.createElement("dd");
    figuresText.textContent = flatten(figures, "").join(", ");
    box.append(term, figuresText);
  }
}

function drawHistogram(h) {
  const box = $("histogram");
  const counts = h.counts || [];
  while (box.children.length < counts.length) box.append(document.createElement("div"));
  while (box.children.length > counts.length) box.lastChild.remove();
  const top = Math.max(1, ...counts);
  counts.forEach((c, k) => {
    const bar = box.children[k];
    bar.style.height = (100 * Math.log1p(c) / Math.log1p(top)) + "%";
    const from = k * h.bucket_ms;
    bar.title = (k === counts.length - 1 ? ">= " + ms(from) : ms(from) + "-" + ms(from + h.bucket_ms)) +
      " ms: " + c;
  });
  $("histogram-axis").textContent = counts.length
    ? "0 ... " + ms(counts.length * h.bucket_ms) + " ms (log scale)" : "";
}

// For the browser test: what the chart and the log hold.
window.plcPanel = { state, chartRows, csvOfShownWindow, timeAxisLabel, stream };
