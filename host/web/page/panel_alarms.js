// SPDX-License-Identifier: Apache-2.0
// panel_alarms.js - the alarms in the panel: the banner with the counts by
// priority (in the header, so on every view), the active list (sortable,
// acknowledge and shelve with the token), the alarm history with its
// filters, and new alarms announced as the push stream's "alarm" events
// come. Every text goes in as text, never as markup.
"use strict";

const alarms = {
  list: [],
  sortKey: "priority",
  sortUp: true,
  refreshTimer: null,
  shelving: null,           // the alarm the shelve form is for
};
const PRIORITIES = ["critical", "high", "medium", "low"];
const ALARM_REFRESH_MS = 5000;

function priorityRank(p) { const i = PRIORITIES.indexOf(p); return i < 0 ? PRIORITIES.length : i; }

function alarmTime(a) { return a.last_change || 0; }

function sortedAlarms() {
  const key = alarms.sortKey;
  const value = (a) => key === "priority" ? priorityRank(a.priority) : key === "time" ? -alarmTime(a)
    : key === "value" ? (a.value === null ? -Infinity : a.value) : String(a[key] || "");
  const shown = alarms.list.filter((a) => a.state !== "normal");
  shown.sort((a, b) => {
    const x = value(a), y = value(b);
    const order = x < y ? -1 : x > y ? 1 : alarmTime(b) - alarmTime(a);
    return alarms.sortUp ? order : -order;
  });
  return shown;
}

function drawBanner(counts, defined) {
  $("alarm-banner").hidden = !defined;
  for (const p of PRIORITIES.concat(["shelved"])) {
    const n = counts[p] || 0;
    const badge = $("alarm-count-" + p);
    badge.textContent = p + " " + n;
    badge.classList.toggle("lit", n > 0);
  }
}

function alarmButton(text, title, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.title = title;
  b.className = text;
  b.addEventListener("click", (e) => { e.stopPropagation(); action(); });
  return b;
}

function drawAlarmTable() {
  const body = $("alarms").tBodies[0];
  body.replaceChildren();
  const shown = sortedAlarms();
  for (const a of shown) {
    const row = body.insertRow();
    row.dataset.name = a.name;
    row.className = "priority-" + a.priority + " state-" + a.state;
    cell(row, a.priority, "priority");
    cell(row, alarmTime(a) ? dateTimeText(alarmTime(a)) : "-");
    cell(row, a.name, "name");
    cell(row, a.message);
    cell(row, a.value === null ? "-" : String(a.value), "value");
    const stateText = a.state.replace(/_/g, " ") +
      (a.shelved ? " by " + a.shelved.by + " until " + dateTimeText(a.shelved.until) + ": " + a.shelved.reason : "");
    cell(row, stateText, "alarm-state");
    const actions = row.insertCell();
    actions.className = "operator-only";
    if (a.state === "shelved") {
      actions.append(alarmButton("unshelve", "annunciate it again", () => unshelve(a.name)));
    } else {
      if (!a.acknowledged) actions.append(alarmButton("ack", "acknowledge", () => acknowledge(a.name)));
      actions.append(alarmButton("shelve", "set aside for a while, with a reason", () => openShelve(a.name)));
    }
  }
  $("alarms-count").textContent = shown.length;
  $("alarms-empty").hidden = shown.length > 0;
  $("ack-all").disabled = !shown.some((a) => !a.acknowledged && a.state !== "shelved");
}

async function loadAlarms() {
  try {
    const body = await getJson("/api/alarms");
    alarms.list = body.alarms;
    drawBanner(body.counts, body.defined);
    $("alarms-pane").hidden = !body.defined;
    $("alarm-history-pane").hidden = !body.defined;
    drawAlarmTable();
  } catch (e) {
    // The host is away (the link says so) or restarting: the next round
    // loads them; the page's message stays what it was.
  }
}

// Several events in a row ask for one reload.
function alarmsChanged() {
  if (alarms.refreshTimer) return;
  alarms.refreshTimer = setTimeout(() => { alarms.refreshTimer = null; loadAlarms(); }, 150);
}

function onAlarmEvent(e) {
  if (e.cause === "active") {
    const line = $("alarm-announce");
    line.textContent = "new alarm (" + e.priority + ") " + e.name + ": " + e.message + " at " + dateTimeText(e.time);
    line.className = "announce priority-" + e.priority;
    line.hidden = false;
  }
  alarmsChanged();
}

async function acknowledge(name) {
  if (await act("/api/alarms/ack", { name })) say("acknowledged " + name);
  loadAlarms();
}

async function acknowledgeAll() {
  const answer = await post("/api/alarms/ack", { all: true }).catch((e) => { say(e.message); return null; });
  if (answer) say("acknowledged " + answer.acknowledged.length);
  loadAlarms();
}

function openShelve(name) {
  alarms.shelving = name;
  $("shelve-name").textContent = "shelve " + name + ":";
  $("shelve-form").hidden = false;
  $("shelve-reason").focus();
}

async function shelveSelected(event) {
  event.preventDefault();
  const reason = $("shelve-reason").value.trim();
  const duration = $("shelve-duration").value.trim();
  if (!alarms.shelving || !reason || !duration) { say("a shelve needs a reason and a duration"); return; }
  if (await act("/api/alarms/shelve", { name: alarms.shelving, reason, duration })) {
    say("shelved " + alarms.shelving + " for " + duration);
    $("shelve-form").hidden = true;
    $("shelve-reason").value = "";
    alarms.shelving = null;
  }
  loadAlarms();
}

async function unshelve(name) {
  if (await act("/api/alarms/unshelve", { name })) say("unshelved " + name);
  loadAlarms();
}

function sortBy(key) {
  alarms.sortUp = alarms.sortKey === key ? !alarms.sortUp : true;
  alarms.sortKey = key;
  document.querySelectorAll("#alarms th[data-sort]").forEach((th) =>
    th.classList.toggle("sorted", th.dataset.sort === key));
  drawAlarmTable();
}

// ---- alarm history -----------------------------------------------------

function secondsOfInput(id) {
  const text = $(id).value;
  return text ? new Date(text).getTime() / 1000 : null;
}

async function loadAlarmHistory() {
  const query = new URLSearchParams();
  const from = secondsOfInput("ah-from"), to = secondsOfInput("ah-to");
  if (from !== null) query.set("from", from);
  if (to !== null) query.set("to", to);
  if ($("ah-name").value.trim()) query.set("name", $("ah-name").value.trim());
  if ($("ah-priority").value) query.set("priority", $("ah-priority").value);
  const body = $("alarm-history").tBodies[0];
  try {
    const answer = await getJson("/api/alarms/history?" + query.toString());
    body.replaceChildren();
    for (const e of answer.events) {
      const row = body.insertRow();
      row.className = "priority-" + (e.priority || "");
      cell(row, dateTimeText(e.time));
      cell(row, e.name);
      cell(row, e.priority || "-");
      cell(row, e.state.replace(/_/g, " "));
      cell(row, e.cause || "");
      cell(row, e.by || "");
      cell(row, e.reason || "");
      cell(row, String(e.value));
    }
    $("ah-error").textContent = answer.events.length ? "" : "no alarm transitions in that range";
  } catch (e) {
    $("ah-error").textContent = e.message;
  }
}

function startAlarms() {
  document.querySelectorAll("#alarms th[data-sort]").forEach((th) =>
    th.addEventListener("click", () => sortBy(th.dataset.sort)));
  $("ack-all").addEventListener("click", acknowledgeAll);
  $("shelve-form").addEventListener("submit", shelveSelected);
  $("shelve-cancel").addEventListener("click", () => { $("shelve-form").hidden = true; alarms.shelving = null; });
  $("ah-show").addEventListener("click", loadAlarmHistory);
  $("alarm-announce").addEventListener("click", () => { $("alarm-announce").hidden = true; });
  loadAlarms().then(() => { if (!$("alarm-history-pane").hidden) loadAlarmHistory(); });
  setInterval(loadAlarms, ALARM_REFRESH_MS);  // shelves expire, the stream may have been down
}

document.addEventListener("DOMContentLoaded", startAlarms);
