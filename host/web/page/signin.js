// SPDX-License-Identifier: Apache-2.0
// signin.js - signing in and out of the web panel, and what the page lets
// its user do: the header shows the form, or the user and role with
// "sign out"; the body's data-role (viewer, operator, engineer, or empty)
// lets the style hide controls the role may not use. The password goes
// only into the body of POST /api/login; the sign-in lives in an HttpOnly
// cookie the page never sees.
"use strict";

const signIn = {
  me: { user: null, role: null },
};

function showMe(me) {
  signIn.me = me;
  const known = !!me.user;
  $("signin").hidden = known;
  $("who").hidden = !known;
  $("who-name").textContent = known ? me.user + " (" + me.role + ")" : "";
  document.body.dataset.role = known ? me.role : "";
  // A panel closed to anonymous readers shows only its sign-in.
  document.body.classList.toggle("locked", !known && me.anonymous_reads === false);
}

async function refreshMe() {
  try {
    showMe(await getJson("/api/me"));
  } catch (e) {
    // The host is not there: the header keeps what it showed.
  }
}

async function submitSignIn(event) {
  event.preventDefault();
  const user = $("signin-user").value.trim();
  const password = $("signin-password").value;
  $("signin-password").value = "";
  try {
    const me = await post("/api/login", { user, password });
    showMe({ user: me.user, role: me.role });
    say("signed in as " + me.user + " (" + me.role + ")");
    if (state.variables.length === 0) catchUp();  // a panel closed to anonymous readers loads now
  } catch (e) {
    say("sign-in failed: " + e.message);
  }
}

async function submitSignOut() {
  try {
    await post("/api/logout", {});
    say("signed out");
  } catch (e) {
    say("sign-out: " + e.message);
  }
  refreshMe();
}

document.addEventListener("DOMContentLoaded", () => {
  $("signin").addEventListener("submit", submitSignIn);
  $("signout-button").addEventListener("click", submitSignOut);
  refreshMe();
});

window.plcSignIn = { refresh: refreshMe, me: () => signIn.me };
