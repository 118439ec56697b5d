#!/usr/bin/env python3
"""browser_test.py - the web panel in headless Chromium: force HIGH_REQUEST
through the page, see LEVEL reach 50000 in the table and its trend rise,
release it; the page's errors and refusals show; a screenshot is saved.

    browser_test.py PATH_TO_PLC_HOST SCREENSHOT_PATH"""
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_host import PanelHost  # noqa: E402

HOST_PATH = SCREENSHOT = None
GUARD = 60  # seconds; generous for a busy two-core machine


def chromium(profile):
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
    return webdriver.Chrome(service=Service(driver_path), options=options)


class PanelInBrowser(unittest.TestCase):
    def setUp(self):
        self.host = PanelHost(HOST_PATH).wait_ready()
        self.profile = tempfile.mkdtemp(prefix="plc_web_chromium_")
        self.driver = chromium(self.profile)
        self.wait = WebDriverWait(self.driver, GUARD, poll_frequency=0.1)

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(self.host.stop(), 0)

    def row(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, '#vars tr[data-name="%s"]' % name)

    def cell_text(self, name, column):
        return self.row(name).find_element(By.CSS_SELECTOR, "td." + column).text

    def filter(self, text):
        box = self.driver.find_element(By.ID, "filter")
        box.clear()
        box.send_keys(text)

    def level_trend(self):
        return self.driver.execute_script(
            "const rows = window.plcPanel.chartRows();"
            "return rows.map(r => r[1]).filter(v => v !== null);")

    def test_force_ramp_and_release_through_the_page(self):
        d = self.driver
        d.get("http://127.0.0.1:%d/#token=%s" % (self.host.port, self.host.token))
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        self.wait.until(lambda _: d.find_element(By.ID, "link").text == "live")

        # LEVEL watched and on the trend, before the ramp starts.
        self.filter("LEVEL")
        self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.trend").click()
        self.wait.until(lambda _: self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").is_selected())
        self.wait.until(lambda _: self.cell_text("LEVEL", "value") == "0")

        # A refused value shows the reason; a good one forces.
        self.filter("HIGH_REQUEST")
        self.row("HIGH_REQUEST").click()
        value = d.find_element(By.ID, "force-value")
        value.send_keys("maybe")
        self.wait.until(lambda _: "cannot force HIGH_REQUEST" in d.find_element(By.ID, "force-error").text)
        self.assertFalse(d.find_element(By.ID, "force-button").is_enabled())
        value.clear()
        value.send_keys("TRUE")
        self.wait.until(lambda _: d.find_element(By.ID, "force-button").is_enabled())
        d.find_element(By.ID, "force-button").click()
        self.wait.until(lambda _: self.cell_text("HIGH_REQUEST", "forced") == "*")

        self.filter("LEVEL")
        self.wait.until(lambda _: self.cell_text("LEVEL", "value") == "50000")
        self.wait.until(lambda _: self.level_trend() and self.level_trend()[-1] == 50000)
        trend = self.level_trend()
        self.assertLess(min(trend), 50000)
        self.assertEqual(trend, sorted(trend), "the ramp only rises")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#chart canvas"))

        # Log and health are filled.
        self.wait.until(lambda _: "RETAIN memory invalid" in d.find_element(By.ID, "log").text)
        self.wait.until(lambda _: d.find_element(By.ID, "h-cycles").text not in ("", "-"))
        self.assertIn("20.0 ms", d.find_element(By.ID, "h-period").text)
        d.save_screenshot(SCREENSHOT)

        d.find_element(By.ID, "release-button").click()
        self.filter("HIGH_REQUEST")
        self.wait.until(lambda _: self.cell_text("HIGH_REQUEST", "forced") == "")
        status, body = self.host.get("/api/variables")
        self.assertFalse(body["variables"][0]["forced"])

        # The refused check above is logged as a failed load; nothing else may fail.
        errors = [e for e in d.get_log("browser")
                  if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
        self.assertEqual(errors, [])

    def test_watching_needs_no_token_changes_do(self):
        d = self.driver
        d.get("http://127.0.0.1:%d/" % self.host.port)
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#vars tbody tr")) == 191)
        self.filter("LEVEL")
        self.row("LEVEL").find_element(By.CSS_SELECTOR, "input.watch").click()
        self.wait.until(lambda _: self.host.get("/api/variables")[1]["variables"][28]["watched"])
        d.find_element(By.ID, "release-all").click()
        self.wait.until(lambda _: "Bearer" in d.find_element(By.ID, "message").text)


if __name__ == "__main__":
    HOST_PATH = sys.argv.pop(1)
    SCREENSHOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
