#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""browser_test.py - the web panel in headless Chromium: write and force
through the page (the ramp of LEVEL in the table and on the trend), the
forced list and release-all with its confirmation, refusals without the
token, the log as one list in time order, recovery after a refused push
stream and after a restart of the host, the alarm banner, list, acknowledge
and history; screenshots are saved.

    browser_test.py PATH_TO_PLC_HOST SCREENSHOT_PATH"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from plctest import GUARD_S as GUARD, Scratch, free_port, private_file
from plctest.web import PANEL_LINE, PanelHost, make_certificates

HOST_PATH = SCREENSHOT = None
USERS = {"vic": ("viewer", "viewer-pass"), "olga": ("operator", "operator-pass"),
         "emil": ("engineer", "engineer-pass")}


def chromium(profile, home=None):
    """home: a HOME of the browser's own (its certificate store in
    .pki/nssdb)."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    environment = dict(os.environ, HOME=home) if home else None
    return webdriver.Chrome(service=Service(driver_path, env=environment), options=options)


def hold_streams(port, count):
    """count push streams, each from a loopback address of its own."""
    streams = []
    for k in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.1.%d" % (k + 1), 0))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 200"), head
        streams.append(s)
    return streams


class Browser(unittest.TestCase):
    def start_browser(self, trusted_ca=None):
        """trusted_ca: a CA certificate (PEM) the browser trusts, in a
        certificate store of its own."""
        profile = Scratch("plc_web_chromium_")
        self.addCleanup(profile.remove)
        self.profile = profile.path
        home = None
        if trusted_ca:
            home = profile.join("home")
            store = os.path.join(home, ".pki", "nssdb")
            os.makedirs(store)
            subprocess.run(["certutil", "-d", "sql:" + store, "-N", "--empty-password"], check=True, timeout=GUARD)
            subprocess.run(["certutil", "-d", "sql:" + store, "-A", "-t", "C,,", "-n", "plc-host test CA",
                            "-i", trusted_ca], check=True, timeout=GUARD)
        self.driver = chromium(profile.join("profile"), home)
        self.addCleanup(self.driver.quit)
        self.wait = WebDriverWait(self.driver, GUARD, poll_frequency=0.1)

    def open_page(self, host, user=None):
        """The page, signed in as user (a name of USERS) or anonymous."""
        d = self.driver
        d.get("http://127.0.0.1:%d/" % host.port)
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        if user:
            self.sign_in(user, USERS[user][1])
            self.wait.until(lambda _: self.text("who-name") == "%s (%s)" % (user, USERS[user][0]))

    def sign_in(self, user, password):
        d = self.driver
        self.wait.until(lambda _: d.find_element(By.ID, "signin-user").is_displayed())
        d.find_element(By.ID, "signin-user").clear()
        d.find_element(By.ID, "signin-user").send_keys(user)
        d.find_element(By.ID, "signin-password").send_keys(password)
        d.find_element(By.ID, "signin-button").click()

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def row(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, '#vars tr[data-name="%s"]' % name)

    def cell_text(self, name, column):
        return self.row(name).find_element(By.CSS_SELECTOR, "td." + column).text

    def filter(self, text):
        box = self.driver.find_element(By.ID, "filter")
        box.clear()
        box.send_keys(text)

    def enter_value(self, name, value):
        self.filter(name)
        self.row(name).click()
        box = self.driver.find_element(By.ID, "force-value")
        box.clear()
        box.send_keys(value)
        self.wait.until(lambda _: self.driver.find_element(By.ID, "write-button").is_enabled())

    def confirm(self, expected_text):
        self.wait.until(lambda _: self.driver.find_element(By.ID, "confirm").is_displayed())
        self.assertIn(expected_text, self.text("confirm-text"))
        self.driver.find_element(By.ID, "confirm-yes").click()

    def level_trend(self):
        return self.driver.execute_script(
            "const rows = window.plcPanel.chartRows();"
            "return rows.map(r => [r[0].getTime() / 1000, r[1]]).filter(p => p[1] !== null);")


class PanelInBrowser(Browser):
    def setUp(self):
        self.host = PanelHost(HOST_PATH, users=USERS).wait_ready()
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0))
        self.start_browser()

    def test_write_force_and_release_all_through_the_page(self):
        d, h = self.driver, self.host
        self.open_page(h, "olga")
        self.wait.until(lambda _: self.text("link") == "live")
        self.wait.until(lambda _: self.text("h-state") == "RUN" and self.text("h-uptime") != "-")
        self.assertEqual(self.text("h-realtime"), "normal scheduling")

        # LEVEL watched and on the trend, before the ramp starts.
        self.filter("LEVEL")
        self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.trend").click()
        self.wait.until(lambda _: self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").is_selected())
        # The trend's choice outlasts a reload.
        d.refresh()
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        self.wait.until(lambda _: self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.trend").is_selected())
        self.wait.until(lambda _: self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").is_selected())
        self.filter("LEVEL")
        self.wait.until(lambda _: self.cell_text("LEVEL", "value") == "0")

        # A refused value shows the reason and allows neither write nor force.
        self.filter("HIGH_REQUEST")
        self.row("HIGH_REQUEST").click()
        d.find_element(By.ID, "force-value").send_keys("maybe")
        self.wait.until(lambda _: "cannot force HIGH_REQUEST" in self.text("force-error"))
        self.assertFalse(d.find_element(By.ID, "write-button").is_enabled())
        self.assertFalse(d.find_element(By.ID, "force-button").is_enabled())

        # A write starts the ramp without holding anything: nothing is forced.
        self.enter_value("HIGH_REQUEST", "TRUE")
        d.find_element(By.ID, "write-button").click()
        self.filter("LEVEL")
        self.wait.until(lambda _: self.cell_text("LEVEL", "value") == "50000")
        self.wait.until(lambda _: self.level_trend() and self.level_trend()[-1][1] == 50000)
        trend = [v for _, v in self.level_trend()]
        self.assertLess(min(trend), 50000)
        self.assertEqual(trend, sorted(trend), "the ramp only rises")
        self.assertEqual(self.text("forces-count"), "0")
        self.assertEqual(h.get("/api/forces")[1]["forces"], [])
        csv = d.execute_script("return window.plcPanel.csvOfShownWindow()").splitlines()
        self.assertEqual(csv[0], "time,unix_s,LEVEL")
        self.assertEqual(csv[-1].split(",")[-1], "50000")
        self.assertGreaterEqual(len(csv) - 1, len(trend))

        # A force asks first, then holds LEVEL; a write into a held variable is refused.
        self.enter_value("LEVEL", "777")
        d.find_element(By.ID, "force-button").click()
        self.confirm("force LEVEL to 777")
        self.wait.until(lambda _: self.cell_text("LEVEL", "value") == "777" and self.cell_text("LEVEL", "forced") == "*")
        d.find_element(By.ID, "write-button").click()
        self.wait.until(lambda _: self.text("force-error") != "")
        self.enter_value("OFF_REQUEST", "FALSE")
        d.find_element(By.ID, "force-button").click()
        self.confirm("force OFF_REQUEST")
        self.wait.until(lambda _: self.text("forces-count") == "2")
        forced = d.execute_script(  # read at once: the list is redrawn as forces change
            "return Object.fromEntries([...document.querySelectorAll('#forces tbody tr')]"
            ".map(r => [r.dataset.name, r.innerText]))")
        self.assertEqual(set(forced), {"LEVEL", "OFF_REQUEST"})
        self.assertIn("web olga (operator)", forced["LEVEL"])

        # Log, program figures and the readout are filled.
        self.wait.until(lambda _: "RETAIN memory invalid" in self.text("log"))
        self.assertIn("warning", self.text("log"))
        self.assertIn("20.0 ms", self.text("h-period"))
        d.save_screenshot(SCREENSHOT)

        # Release all names the count and asks; cancel keeps the forces.
        d.find_element(By.ID, "release-all").click()
        self.wait.until(lambda _: d.find_element(By.ID, "confirm").is_displayed())
        self.assertIn("release all 2 forced variables", self.text("confirm-text"))
        d.find_element(By.ID, "confirm-no").click()
        self.assertEqual(len(h.get("/api/forces")[1]["forces"]), 2)
        d.find_element(By.ID, "release-all").click()
        self.confirm("release all 2")
        self.wait.until(lambda _: self.text("forces-count") == "0")
        self.filter("LEVEL")
        self.wait.until(lambda _: self.cell_text("LEVEL", "forced") == "")
        self.assertEqual(h.get("/api/forces")[1]["forces"], [])

        # The refused check above is logged as a failed load; nothing else may fail.
        errors = [e for e in d.get_log("browser")
                  if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
        self.assertEqual(errors, [])

    def test_watching_needs_no_sign_in_changes_need_a_role(self):
        d = self.driver
        self.open_page(self.host)
        self.filter("LEVEL")
        self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").click()
        self.wait.until(lambda _: self.host.get("/api/variables")[1]["variables"][28]["watched"])
        self.assertEqual(self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").get_attribute("title"),
                         "watched by you")
        # Another client's watch marks the cell, not this page's tick.
        self.assertEqual(self.host.post("/api/watch", {"name": "LOW_LEVEL"}, token=False)[0], 200)
        self.filter("LOW_LEVEL")
        box = self.row("LOW_LEVEL").find_element(By.CSS_SELECTOR, "input.watch")
        self.wait.until(lambda _: box.get_attribute("title") == "watched by another front end")
        self.assertFalse(box.is_selected())
        # Watching is reading; a change needs a sign-in, as an operator.
        self.enter_value("HIGH_REQUEST", "TRUE")
        d.find_element(By.ID, "write-button").click()
        self.wait.until(lambda _: "sign in" in self.text("force-error"))
        self.sign_in("vic", "wrong-password")
        self.wait.until(lambda _: "sign-in failed: wrong user name or password" in self.text("message"))
        self.sign_in("vic", "viewer-pass")
        self.wait.until(lambda _: self.text("who-name") == "vic (viewer)")
        # The cookie is out of the page's reach.
        self.assertEqual(d.execute_script("return document.cookie"), "")
        self.enter_value("HIGH_REQUEST", "TRUE")
        d.find_element(By.ID, "write-button").click()
        self.wait.until(lambda _: "needs the role operator; vic is a viewer" in self.text("force-error"))
        self.assertEqual(self.host.get("/api/forces")[1]["forces"], [])
        # Signed out, then in as the operator: the write goes through, in her name.
        d.find_element(By.ID, "signout-button").click()
        self.wait.until(lambda _: d.find_element(By.ID, "signin-user").is_displayed())
        self.sign_in("olga", "operator-pass")
        self.wait.until(lambda _: self.text("who-name") == "olga (operator)")
        self.enter_value("HIGH_REQUEST", "TRUE")
        d.find_element(By.ID, "force-button").click()
        self.confirm("force HIGH_REQUEST")
        self.wait.until(lambda _: [f["owner"] for f in self.host.get("/api/forces")[1]["forces"]]
                        == ["web olga (operator)"])

    def test_program_slot_from_the_page(self):
        d, h = self.driver, self.host
        self.open_page(h, "olga")
        self.assertFalse(d.find_element(By.ID, "slot-stop").is_displayed())  # engineers only
        d.find_element(By.ID, "signout-button").click()
        self.sign_in("emil", "engineer-pass")
        self.wait.until(lambda _: d.find_element(By.ID, "slot-stop").is_displayed())
        self.wait.until(lambda _: self.text("slot-sha").endswith("…"))
        d.find_element(By.ID, "slot-stop").click()
        self.confirm("stop the program?")
        self.wait.until(lambda _: self.text("state") == "STOP")
        self.wait.until(lambda _: d.find_element(By.ID, "slot-start").is_enabled())
        d.find_element(By.ID, "slot-start").click()
        self.wait.until(lambda _: self.text("state") == "RUN")
        # A new build: name, size and SHA-256 shown before it is loaded.
        build = os.path.join(os.path.dirname(HOST_PATH), "variants", "step", "libplc_module.so")
        with open(build, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        d.find_element(By.ID, "slot-file").send_keys(build)
        self.confirm("load libplc_module.so (")
        self.wait.until(lambda _: "libplc_module.so loaded (sha256 %s" % digest[:16] in self.text("message"))
        self.assertEqual(h.get("/api/program")[1]["program"]["sha256"], digest)
        self.wait.until(lambda _: d.find_element(By.ID, "slot-rollback").is_enabled())
        d.find_element(By.ID, "slot-rollback").click()
        self.confirm("roll back to ")
        self.wait.until(lambda _: h.get("/api/program")[1]["program"]["sha256"] != digest)
        self.wait.until(lambda _: self.text("state") == "RUN")
        trail = h.audit(until=lambda entries: any(e["action"] == "program" and "rollback" in e["name"]
                                                  for e in entries))
        owners = {e["owner"] for e in trail if e["action"] == "program"}
        self.assertEqual(owners, {"web emil (engineer)"})
        self.screenshots()

    def screenshots(self):
        """The page at both sizes, as artefacts beside the test's screenshot."""
        d = self.driver
        for width, height in ((1024, 768), (1400, 1000)):
            d.set_window_size(width, height)
            self.wait.until(lambda _: d.execute_script("return window.innerWidth") <= width)
            d.save_screenshot(SCREENSHOT.replace(".png", "_%dx%d.png" % (width, height)))

    def test_log_is_one_list_in_time_order(self):
        d = self.driver
        self.open_page(self.host)
        self.wait.until(lambda _: "RETAIN memory invalid" in self.text("log"))
        # Levels arrive one after the other (as the stream sends them);
        # the list places each by its time, then level and index.
        now = time.time()
        arrivals = [(3, 0, now + 4), (3, 1, now + 7), (0, 0, now + 6), (2, 0, now + 1), (1, 1, now + 5),
                    (2, 1, now + 4), (2, 1, now + 4)]  # the last a repeat, shown once
        for level, index, at in arrivals:
            d.execute_script("addLog({level: %d, index: %d, tick: 1, time: %f, text: 'm%d.%d', held: true})"
                             % (level, index, at, level, index))
        rows = [r.text.split() for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr")]
        messages = [r[-1] for r in rows]
        self.assertIn("RETAIN", " ".join(messages[0:1]) + " ".join(rows[0]))
        self.assertEqual([m for m in messages if m.startswith("m")], ["m2.0", "m2.1", "m3.0", "m1.1", "m0.0", "m3.1"])
        self.assertEqual([r[2] for r in rows[1:]], ["info", "info", "debug", "warning", "critical", "debug"])
        # Hiding a level hides only its rows.
        d.find_element(By.CSS_SELECTOR, '.log-level[value="2"]').click()
        shown = [r.text for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr") if r.is_displayed()]
        self.assertFalse([t for t in shown if " info " in t])
        # Midnight inside the shown window puts dates on the time axis.
        label = d.execute_script("return window.plcPanel.timeAxisLabel("
                                 "new Date(2026, 11, 25, 0, 0, 30).getTime(),"
                                 "new Date(2026, 11, 24, 23, 59, 0).getTime(),"
                                 "new Date(2026, 11, 25, 0, 1, 0).getTime(), 8)")
        self.assertEqual(label, "12-25 00:00:30")
        label = d.execute_script("return window.plcPanel.timeAxisLabel("
                                 "new Date(2026, 11, 24, 12, 0, 30).getTime(),"
                                 "new Date(2026, 11, 24, 11, 59, 0).getTime(),"
                                 "new Date(2026, 11, 24, 12, 1, 0).getTime(), 8)")
        self.assertEqual(label, "12:00:30")

    def test_recovers_after_a_refused_stream(self):
        h = self.host
        streams = hold_streams(h.port, 24)  # every push slot taken
        try:
            self.open_page(h)
            self.wait.until(lambda _: "reconnecting (attempt" in self.text("link"))
            first = self.text("link")
            self.wait.until(lambda _: self.text("link") != first)  # it keeps trying, counting
        finally:
            for s in streams:
                s.close()
        WebDriverWait(self.driver, 10, poll_frequency=0.1).until(lambda _: self.text("link") == "live")
        self.wait.until(lambda _: self.text("h-cycles") not in ("", "-"))
        cycles = int(self.text("h-cycles"))
        self.wait.until(lambda _: int(self.text("h-cycles")) > cycles)  # figures flow again


    def stats_seen(self):
        return self.driver.execute_script("return window.statsSeen || 0")

    def count_stats(self):
        self.driver.execute_script(
            "window.statsSeen = 0; window.plcPanel.stream.source.addEventListener('stats', () => window.statsSeen++)")

    def test_page_shows_the_program_stopped_and_running_again(self):
        d = self.driver
        self.open_page(self.host)
        self.wait.until(lambda _: self.text("state") == "RUN" and self.text("link") == "live")
        old_run = d.execute_script("return window.plcPanel.state.run")
        self.host.command("stop")
        self.wait.until(lambda _: self.text("state") == "STOP")
        # Stopped: the values greyed with the time, the run's figures still.
        self.wait.until(lambda _: self.text("stopped-note").startswith("stopped at "))
        self.assertIn("stopped", d.find_element(By.TAG_NAME, "body").get_attribute("class"))
        figures = (self.text("h-lost"), self.text("h-uptime"))
        self.count_stats()
        self.wait.until(lambda _: self.stats_seen() >= 3)
        self.assertEqual((self.text("h-lost"), self.text("h-uptime")), figures)
        self.host.command("start")
        self.wait.until(lambda _: self.text("state") == "RUN" and self.text("stopped-note") == "")
        self.wait.until(lambda _: "program restarted at" in self.text("message"))
        self.assertNotEqual(d.execute_script("return window.plcPanel.state.run"), old_run)
        # A fresh load of the new run announces nothing.
        self.open_page(self.host)
        self.wait.until(lambda _: self.text("link") == "live")
        self.count_stats()
        self.wait.until(lambda _: self.stats_seen() >= 2)
        self.assertNotIn("restarted", self.text("message"))


class ClosedPanel(Browser):
    def test_only_the_sign_in_until_signed_in(self):
        host = PanelHost(HOST_PATH, ["--http-anonymous", "none"], users=USERS).wait_ready()
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0))
        self.start_browser()
        d = self.driver
        d.get("http://127.0.0.1:%d/" % host.port)
        self.wait.until(lambda _: d.find_element(By.ID, "signin-note").is_displayed())
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr"), [])
        self.sign_in("vic", "viewer-pass")
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        self.wait.until(lambda _: self.text("link") == "live")
        self.assertFalse(d.find_element(By.ID, "signin-note").is_displayed())
        # Sign-in cookie as the browser holds it.
        cookie = [c for c in d.get_cookies() if c["name"] == "plc_session"][0]
        self.assertEqual((cookie["httpOnly"], cookie["secure"], cookie.get("sameSite")), (True, False, "Strict"))
        d.find_element(By.ID, "signout-button").click()
        self.wait.until(lambda _: d.find_element(By.ID, "signin-note").is_displayed())


class PanelOverHttps(Browser):
    def test_plain_http_leads_to_the_panel_over_tls_and_the_cookie_is_secure(self):
        scratch = Scratch("plc_web_tls_")
        self.addCleanup(scratch.remove)
        files = make_certificates(scratch.path)
        host = PanelHost(HOST_PATH, ["--https", "127.0.0.1:0", "--tls-cert", files["server.pem"],
                                     "--tls-key", files["server.key"]], users=USERS)
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0))
        port = int(host.wait_line(r"web panel: open https://127\.0\.0\.1:(\d+)/").group(1))
        plain = int(host.wait_line(r"web panel: http://127\.0\.0\.1:(\d+)/ sends browsers to HTTPS").group(1))
        self.start_browser(trusted_ca=files["ca.pem"])
        d = self.driver
        d.get("http://127.0.0.1:%d/" % plain)
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        self.assertEqual(d.current_url, "https://127.0.0.1:%d/" % port)
        self.sign_in("olga", "operator-pass")
        self.wait.until(lambda _: self.text("who-name") == "olga (operator)")
        self.wait.until(lambda _: self.text("link") == "live")
        cookie = [c for c in d.get_cookies() if c["name"] == "plc_session"][0]
        self.assertEqual((cookie["httpOnly"], cookie["secure"], cookie.get("sameSite")), (True, True, "Strict"))


class HostRestart(Browser):
    def test_page_follows_a_restarted_host(self):
        scratch = Scratch("plc_web_restart_")
        self.addCleanup(scratch.remove)
        token_file = scratch.join("token")
        private_file(token_file, "restart-test-token\n")
        port = free_port()

        def start_host():
            host = PanelHost(HOST_PATH, ["--http-token-file", token_file], http="127.0.0.1:%d" % port)
            host.port = int(host.wait_line(PANEL_LINE).group(1))
            host.token = "restart-test-token"
            return host

        first = start_host()
        self.start_browser()
        try:
            self.open_page(first)
            self.wait.until(lambda _: self.text("link") == "live")
            self.filter("LEVEL")
            self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.trend").click()
            self.wait.until(lambda _: self.level_trend())
            self.wait.until(lambda _: "RETAIN memory invalid" in self.text("log"))
            old_run = self.driver.execute_script("return window.plcPanel.state.run")
        finally:
            self.assertEqual(first.stop(), 0)
        self.wait.until(lambda _: "reconnecting" in self.text("link"))
        # Out of reach: nothing on the page looks live.
        self.assertIn("offline", self.driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        self.assertNotEqual(self.driver.find_element(By.ID, "state").value_of_css_property("background-color"),
                            "rgba(46, 125, 50, 1)")
        restarted = time.time()
        second = start_host()
        self.addCleanup(lambda: self.assertEqual(second.stop(), 0))
        self.wait.until(lambda _: "program restarted at" in self.text("message"))
        self.wait.until(lambda _: self.text("link") == "live")
        self.assertNotEqual(self.driver.execute_script("return window.plcPanel.state.run"), old_run)
        # The new run's log message replaces the old one's.
        self.wait.until(lambda _: "RETAIN memory invalid" in self.text("log"))
        times = self.driver.execute_script(
            "return [...document.querySelectorAll('#log tbody tr')].map(r => r.logKey[0])")
        self.assertEqual(len(times), 1)
        self.assertGreaterEqual(times[0], restarted - 1)
        # The page watches its trend again; the new ramp appears, nothing of the old run.
        self.assertEqual(second.post("/api/force", {"name": "HIGH_REQUEST", "value": "TRUE"})[0], 200)
        self.wait.until(lambda _: self.level_trend() and self.level_trend()[-1][1] == 50000)
        self.assertGreaterEqual(min(t for t, _ in self.level_trend()), restarted - 1)

class AlarmsInBrowser(Browser):
    ALARMS = ('[[alarm]]\nname = "LEVEL_HIGH"\nvariable = "LEVEL"\nabove = 100\npriority = "high"\n'
              'message = "Level above 100 <b>bold?</b>"\n'
              '[[alarm]]\nname = "RUNNING"\nvariable = "RUN_FLAG"\nis = true\npriority = "low"\n')

    def setUp(self):
        folder = Scratch("plc_web_alarms_")
        self.addCleanup(folder.remove)
        path = folder.join("alarms.toml")
        with open(path, "w") as f:
            f.write(self.ALARMS)
        self.host = PanelHost(HOST_PATH, ["--alarms", path, "--record", "LEVEL"], folder=folder.path,
                              users=USERS).wait_ready()
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0))
        self.start_browser()

    # The list is drawn again with every change: read and click it in one
    # step of the page, never through an element found before.
    def alarm_row_text(self, name):
        return self.driver.execute_script(
            "const r = document.querySelector('#alarms tr[data-name=\"' + arguments[0] + '\"]');"
            "return r ? r.textContent : null;", name)

    def alarm_state(self, name):
        return self.driver.execute_script(
            "const c = document.querySelector('#alarms tr[data-name=\"' + arguments[0] + '\"] td.alarm-state');"
            "return c ? c.textContent : null;", name)

    def click_alarm_button(self, name, button):
        self.assertTrue(self.driver.execute_script(
            "const b = document.querySelector('#alarms tr[data-name=\"' + arguments[0] + '\"] button.' + arguments[1]);"
            "if (b) b.click(); return !!b;", name, button), (name, button))

    def alarm_names(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#alarms tbody tr')].map(r => r.dataset.name)")

    def test_banner_list_acknowledge_and_history(self):
        d, h = self.driver, self.host
        self.open_page(h)
        self.wait.until(lambda _: self.text("alarm-count-low") == "low 1")
        self.assertEqual(self.text("alarm-count-high"), "high 0")
        self.assertEqual(self.alarm_state("RUNNING"), "active unacknowledged")

        # A new alarm is announced and listed without a reload; its text stays text.
        self.assertEqual(h.post("/api/force", {"name": "LEVEL", "value": 150}, token=h.tokens["olga"])[0], 200)
        self.wait.until(lambda _: "new alarm (high) LEVEL_HIGH" in self.text("alarm-announce"))
        self.wait.until(lambda _: self.text("alarm-count-high") == "high 1")
        self.assertIn("Level above 100 <b>bold?</b>", self.alarm_row_text("LEVEL_HIGH"))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#alarms b, #alarm-announce b"), [])

        # The header holds the sign-in and the banner side by side, nothing cut off.
        d.set_window_size(1024, 768)
        self.wait.until(lambda _: d.execute_script("return window.innerWidth") <= 1024)
        self.assertEqual(d.execute_script(
            "const h = document.querySelector('header'), box = h.getBoundingClientRect();"
            "if (h.scrollWidth > h.clientWidth) return 'header overflows';"
            "for (const id of ['signin', 'alarm-banner', 'message']) {"
            "  const r = document.getElementById(id).getBoundingClientRect();"
            "  if (r.left < box.left || r.right > box.right || r.bottom > box.bottom) return id + ' cut off'; }"
            "return '';"), "")

        # Acknowledging is an operator's change: no buttons for a viewer, and
        # the host refuses one all the same.
        self.assertFalse(d.find_element(By.ID, "ack-all").is_displayed())
        self.click_alarm_button("LEVEL_HIGH", "ack")
        self.wait.until(lambda _: "needs the role operator" in self.text("message"))
        self.assertEqual(self.alarm_state("LEVEL_HIGH"), "active unacknowledged")
        self.sign_in("olga", "operator-pass")
        self.wait.until(lambda _: self.text("who-name") == "olga (operator)")
        self.assertTrue(d.find_element(By.ID, "ack-all").is_displayed())
        self.click_alarm_button("LEVEL_HIGH", "ack")
        self.wait.until(lambda _: self.alarm_state("LEVEL_HIGH") == "active acknowledged")

        # Shelved through the form, it moves to the shelved count.
        self.click_alarm_button("RUNNING", "shelve")
        d.find_element(By.ID, "shelve-reason").send_keys("sensor swap")
        d.find_element(By.ID, "shelve-button").click()
        self.wait.until(lambda _: self.text("alarm-count-shelved") == "shelved 1")
        self.assertIn("sensor swap", self.alarm_state("RUNNING"))

        # Sorted by name, then back; the history lists the transitions.
        d.find_element(By.CSS_SELECTOR, '#alarms th[data-sort="name"]').click()
        self.assertEqual(self.alarm_names(), ["LEVEL_HIGH", "RUNNING"])
        d.find_element(By.CSS_SELECTOR, '#alarms th[data-sort="name"]').click()
        self.assertEqual(self.alarm_names(), ["RUNNING", "LEVEL_HIGH"])

        def history_rows():
            d.find_element(By.ID, "ah-show").click()
            return d.execute_script(
                "return [...document.querySelectorAll('#alarm-history tbody tr')].map(r => r.textContent)")
        self.wait.until(lambda _: len(history_rows()) >= 4)
        d.find_element(By.ID, "ah-priority").send_keys("high")
        self.wait.until(lambda _: history_rows() and all("LEVEL_HIGH" in r for r in history_rows()))
        # Beyond the live window the trend draws the recorded LEVEL from the
        # lasting history: a band of min and max around the last value.
        self.filter("LEVEL")
        self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.trend").click()
        d.find_element(By.ID, "trend-range").send_keys("1 h")
        self.wait.until(lambda _: d.execute_script(
            "const rows = window.plcPanel.chartRows();"
            "return rows.length > 0 && Array.isArray(rows[rows.length - 1][1]) && rows[rows.length - 1][1][1] === 150"))
        self.assertEqual(self.text("trend-note"), "")
        if SCREENSHOT:
            d.execute_script("window.scrollTo(0, 0)")
            d.save_screenshot(os.path.splitext(SCREENSHOT)[0] + "_alarms.png")


if __name__ == "__main__":
    HOST_PATH = sys.argv.pop(1)
    SCREENSHOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
