// SPDX-License-Identifier: Apache-2.0
// program.js - the program slot in the panel, for engineers: the program in
// place (file, SHA-256, store entry, state, the last error), stop, start
// (warm or cold), restart, roll back (naming the entry it goes back to),
// and an upload that shows the file's name, size and SHA-256 (computed here)
// before it asks. Fields the host does not give are left out.
"use strict";

const slot = { program: null, sha: null };

function baseName(path) { return String(path || "").split(/[\\/]/).pop(); }

function shortSha(sha) { return sha ? sha.slice(0, 16) + "…" : "-"; }

function sizeText(bytes) {
  if (typeof bytes !== "number") return "-";
  return bytes >= 1048576 ? (bytes / 1048576).toFixed(1) + " MiB" : bytes >= 1024 ? (bytes / 1024).toFixed(1) + " KiB"
    : bytes + " B";
}

// The store's entries as the host lists them (when it does): the one before
// the entry in place is the one a rollback goes back to.
function previousEntry(p) {
  const entries = Array.isArray(p.entries) ? p.entries : Array.isArray(p.store) ? p.store : null;
  if (!entries || p.entry == null) return null;
  const before = entries.filter((e) => typeof e.entry === "number" && e.entry < p.entry);
  return before.length ? before[before.length - 1] : null;
}

function entryText(e) {
  const parts = ["entry " + e.entry];
  if (e.module) parts.push(baseName(e.module));
  if (e.sha256) parts.push("sha256 " + shortSha(e.sha256));
  if (e.outcome) parts.push(String(e.outcome));
  return parts.join(", ");
}

function showEntries(p) {
  const list = $("slot-entries");
  list.replaceChildren();
  const entries = Array.isArray(p.entries) ? p.entries : [];
  for (const e of entries) {
    const item = document.createElement("li");
    item.textContent = entryText(e) + (e.entry === p.entry ? " (in place)" : "");
    list.append(item);
  }
  list.hidden = entries.length === 0;
}

function showProgram(p) {
  slot.program = p;
  $("slot-module").textContent = baseName(p.module) || "-";
  $("slot-module").title = p.module || "";
  $("slot-sha").textContent = shortSha(p.sha256);
  $("slot-sha").title = p.sha256 || "";
  $("slot-entry").textContent = p.entry == null ? "not from the store" : "entry " + p.entry;
  $("slot-error").textContent = p.last_error ? "last error: " + p.last_error : "";
  const running = p.state === "running";
  $("slot-stop").disabled = !running;
  $("slot-start").disabled = running;
  $("slot-rollback").disabled = !p.can_roll_back;
  const back = previousEntry(p);
  $("slot-rollback").title = back ? "back to " + entryText(back) : "back to the build before this one";
  showEntries(p);
}

// A new build in place is announced by its name and digest, not as a restart.
async function refreshProgram() {
  try {
    const body = await getJson("/api/program");
    const p = body.program;
    if (slot.sha && p.sha256 && p.sha256 !== slot.sha)
      say(baseName(p.module) + " loaded (sha256 " + shortSha(p.sha256) + ")");
    slot.sha = p.sha256 || slot.sha;
    showProgram(p);
  } catch (e) {
    // No program slot in this host, or out of reach: the pane keeps what it showed.
  }
}

async function command(name, body, what) {
  try {
    const answer = await post("/api/program/" + name, body);
    say(answer.message || what);
    if (answer.program) {
      slot.sha = answer.program.sha256 || slot.sha;
      showProgram(answer.program);
    }
  } catch (e) {
    say(what + " refused: " + e.message);
    refreshProgram();
  }
}

async function sha256Hex(file) {
  if (!window.crypto || !crypto.subtle) return null; // only in a secure context (HTTPS or this machine)
  const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function chooseUpload() {
  const file = $("slot-file").files[0];
  if (!file) return;
  const sha = await sha256Hex(file);
  const cold = $("slot-cold").checked;
  $("slot-file").value = "";
  confirmThen("load " + file.name + " (" + sizeText(file.size) + ", sha256 " + (sha || "not available here") +
              ")" + (cold ? " with a cold start" : "") + "?", () => upload(file, cold));
}

async function upload(file, cold) {
  const form = new FormData();
  form.append("module", file, file.name);
  if (cold) form.append("cold", "true");
  say("loading " + file.name + "…");
  try {
    const response = await fetch("/api/program", { method: "POST", body: form });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(answer.error || response.statusText);
    const p = answer.program || {};
    slot.sha = p.sha256 || slot.sha;
    if (answer.program) showProgram(p);
    noteRun(answer.run);
    say(file.name + " loaded (sha256 " + shortSha(p.sha256) + ")");
  } catch (e) {
    say("loading " + file.name + " refused: " + e.message);
    refreshProgram();
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("slot-stop").addEventListener("click", () =>
    confirmThen("stop the program?", () => command("stop", {}, "stop")));
  $("slot-start").addEventListener("click", () => {
    const cold = $("slot-cold").checked;
    command("start", { cold }, cold ? "cold start" : "warm start");
  });
  $("slot-restart").addEventListener("click", () => {
    const cold = $("slot-cold").checked;
    confirmThen("restart the program" + (cold ? " cold" : "") + "?", () =>
      command("restart", { cold }, cold ? "cold restart" : "restart"));
  });
  $("slot-rollback").addEventListener("click", () =>
    confirmThen("roll " + $("slot-rollback").title + "?", () => command("rollback", {}, "rollback")));
  $("slot-file").addEventListener("change", chooseUpload);
  refreshProgram();
  setInterval(() => { if (document.body.dataset.role === "engineer") refreshProgram(); }, 2000);
});

window.plcProgram = { refresh: refreshProgram };
