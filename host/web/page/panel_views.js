// panel_views.js - the web panel's trend chart (from the session's history,
// kept by change, drawn by the packaged chart library), its log and its health
// figures. Shares the page's state and helpers with panel.js.
"use strict";

// ---- trend -----------------------------------------------------------

async function toggleTrend(v, on) {
  const entry = state.byIndex.get(v.index);
  if (!on) {
    state.trend.delete(v.index);
    entry.trend.checked = false;
    rebuildChart();
    return;
  }
  if (!state.mine.has(v.name) && !(await watchOwn(v.name, true))) {
    entry.trend.checked = false;
    return;
  }
  entry.trend.checked = true;
  state.trend.set(v.index, { name: v.name, bool: v.type === "BOOL", points: [], lastTick: 0 });
  rebuildChart();
  pollTrend();
}

async function pollTrend() {
  for (const [index, series] of state.trend) {
    try {
      const h = await getJson("/api/history?name=" + encodeURIComponent(series.name) + "&since=" + series.lastTick);
      if (!state.trend.has(index) || h.points.length === 0) continue;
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

// Rows for the chart: one per tick, a column per series.
function chartRows() {
  const series = [...state.trend.values()];
  const rows = new Map();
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

function rebuildChart() {
  if (state.chart) { state.chart.destroy(); state.chart = null; }
  $("chart-empty").hidden = state.trend.size > 0;
  state.chartDirty = true;
  drawChart();
}

// Wall-clock labels; milliseconds only once zoomed below whole seconds
// (granularity 7 is the chart library's "secondly").
function axisTime(date, granularity) {
  const text = timeText(date.getTime() / 1000);
  return granularity < 7 ? text : text.slice(0, 8);
}

function drawChart() {
  const series = [...state.trend.values()];
  if (series.length === 0) return;
  const rows = chartRows();
  if (rows.length === 0) return;
  state.chartDirty = false;
  if (state.chart) {
    state.chart.updateOptions({ file: rows });
    return;
  }
  const perSeries = {};
  for (const s of series) if (s.bool) perSeries[s.name] = { axis: "y2", stepPlot: true };
  state.chart = new Dygraph($("chart"), rows, {
    labels: ["time", ...series.map((s) => s.name)],
    series: perSeries,
    connectSeparatedPoints: true,
    stepPlot: true,             // a value holds until the next point: points are kept by change
    axes: {
      x: { axisLabelFormatter: axisTime, axisLabelWidth: 90, pixelsPerLabel: 110, valueFormatter: (ms) => timeText(ms / 1000) },
      y2: { valueRange: [-0.1, 1.1], drawGrid: false },
    },
    legend: "always",
    labelsSeparateLines: false,
    animatedZooms: false,
  });
}

// ---- log -------------------------------------------------------------

function timeText(seconds) {
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

function addLog(entry) {
  if (entry.index < state.logNext[entry.level]) return;
  state.logNext[entry.level] = entry.index + 1;
  const body = $("log").tBodies[0];
  const row = body.insertRow();
  row.className = "level-" + entry.level;
  row.hidden = !state.logLevels.has(entry.level);
  cell(row, entry.held ? timeText(entry.time) : "-");
  cell(row, entry.level);
  cell(row, entry.index);
  cell(row, entry.held ? entry.tick : "-");
  cell(row, entry.held ? entry.text : "(no longer held)");
  while (body.rows.length > LOG_ROWS) body.deleteRow(0);
  if ($("log-follow").checked) $("log-scroll").scrollTop = $("log-scroll").scrollHeight;
}

async function loadLog() {
  for (let level = 0; level < 4; level++) {
    const head = await getJson("/api/log?level=" + level + "&max=0");
    const since = Math.max(0, head.count - 200);
    const page = await getJson("/api/log?level=" + level + "&since=" + since + "&max=200");
    page.entries.forEach(addLog);
  }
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
    row.hidden = !state.logLevels.has(Number(row.cells[1].textContent));
}

// ---- health ----------------------------------------------------------

function ms(x) { return x.toFixed(1); }

function applyStats(s) {
  $("h-cycles").textContent = s.cycles;
  $("h-lost").textContent = s.lost_cycles;
  $("h-period").textContent = ms(s.base_period_ms) + " ms";
  $("h-buffers").textContent = s.buffers;
  const i = s.interval_ms;
  $("h-interval").textContent = s.intervals ? [i.min, i.mean, i.max, i.sd].map(ms).join(" / ") + " ms" : "-";
  $("h-retain").textContent = s.retain;
  $("h-module").textContent = s.module_path;
  $("h-id").textContent = s.plc_id === null ? "(not set)" : s.plc_id;
  $("module").textContent = s.module_path;
  // Each front end's own figures (the MQTT connection state, messages sent, reconnects...).
  const fronts = Object.entries(s.front_ends || {});
  $("h-front-ends").textContent = fronts.length ? fronts.map(([name, figures]) => name + ": " +
    Object.entries(figures).map(([k, v]) => k.replace(/_/g, " ") + " " +
      (typeof v === "object" ? JSON.stringify(v) : v)).join(", ")).join("; ") : "-";
  drawHistogram(s.histogram);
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

// For the browser test: what the chart currently holds.
window.plcPanel = { state, chartRows };
