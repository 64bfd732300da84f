#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The page to try the service, in a real headless browser.

Starts the built tts binary in a temporary working directory with the test
engine and the page turned on, opens the page in Debian's chromium (driven by
chromedriver through python3-selenium), types a message, presses Speak and
waits until the audio element has loaded the answer; then provokes a 400 and
a service that does not answer, and reads the messages the page shows. Also
saves a screenshot of the page with its audio (the one in docs/).

  ui_page_test.py --binary build/bin/tts --engine-dir build/engines/test \
      --jingle artifacts/ZQ-JINGLE.wav [--screenshot page.png]
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None

# Waits, in seconds. The machine may be loaded: these are deadlines, and a
# passing run takes a fraction of them.
START_TIMEOUT = 20
ANSWER_TIMEOUT = 30

# The flags chromium needs here: run as root without a display, and without
# reaching for the network (updates, sync) on its own.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--mute-audio", "--window-size=900,1100",
]

MAX_MESSAGE_LENGTH = 60


def free_port():
    """A free port on 127.0.0.1 below 32768 (the configured port is 16-bit)."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_for_port(port, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class TtsService:
    """One run of the tts binary in a fresh working directory; stop() kills it
    (by pid) and removes the directory."""

    def __init__(self, root, extra_config=""):
        self.port = free_port()
        self.work = os.path.join(root, "work")
        for d in ("config", "artifacts", "tmp", "spool"):
            os.makedirs(os.path.join(self.work, d))
        with open(os.path.join(self.work, "config", "config.yaml"), "w") as f:
            f.write(f"host: 127.0.0.1\nport: {self.port}\nvoice: english\ntmpdir: tmp\n"
                    f"ui_path: /ui\nmetrics_path: /metrics\nmax_message_length: {MAX_MESSAGE_LENGTH}\n"
                    "serve_voices: all\n"
                    "logging:\n  default_level: info\n  stdout_level: info\n"
                    "chainmonitoring:\n  spool_directory: spool\n" + extra_config)
        with open(os.path.join(self.work, "config", "voices.yaml"), "w") as f:
            f.write(f"voices:\n  - type: english\n    dictionary: en\n    engine: {ARGS.engine_dir}\n"
                    f"  - type: german\n    dictionary: de\n    engine: {ARGS.engine_dir}\n")
        with open(os.path.join(self.work, "version.txt"), "w") as f:
            f.write("1.0.0\n")
        shutil.copy(ARGS.jingle, os.path.join(self.work, "artifacts", "ZQ-JINGLE.wav"))
        self.log = open(os.path.join(root, "tts.log"), "w+")
        self.process = subprocess.Popen([ARGS.binary], cwd=self.work, stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_for_port(self.port, self.process, START_TIMEOUT):
            self.stop()
            raise RuntimeError("the service did not start:\n" + self.output())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)


API_KEY = "sk-page-4d1c9e"


class UiPageTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tts-ui-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        extra = ""
        if self._testMethodName == "test_api_key":
            keys = os.path.join(self.root, "keys")
            with open(keys, "w") as f:
                f.write(API_KEY + "\n")
            extra = f"api_keys_file: {keys}\n"
        self.service = TtsService(self.root, extra)
        self.addCleanup(self.service.stop)

        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + os.path.join(self.root, "profile"))
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_service = DriverService(executable_path=ARGS.chromedriver,
                                       log_path=os.path.join(self.root, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=driver_service, options=options)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(START_TIMEOUT)
        self.driver.set_script_timeout(START_TIMEOUT)

    def wait(self, what, condition, timeout=ANSWER_TIMEOUT):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: condition())
        except TimeoutException:
            console = "\n".join(e["message"] for e in self.driver.get_log("browser"))
            self.fail(f"{what}: not within {timeout} s\npage status: {self.text('status')!r}, "
                      f"error: {self.text('error')!r}\nbrowser console:\n{console}\n"
                      f"service log:\n{self.service.output()}")

    def element(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def speak(self, message):
        box = self.element("message")
        box.clear()
        box.send_keys(message)
        self.element("speak").click()

    def duration(self):
        return self.driver.execute_script(
            "const p = document.getElementById('player');"
            "return p.readyState >= 1 && isFinite(p.duration) ? p.duration : 0;")

    def metrics(self):
        with urllib.request.urlopen(self.service.url("/metrics"), timeout=10) as r:
            lines = r.read().decode().splitlines()
        return {k: v for k, _, v in (l.partition(" ") for l in lines if not l.startswith("#"))}

    def test_speak_listen_and_errors(self):
        d = self.driver
        d.get(self.service.url("/ui"))
        self.wait("version and voice shown", lambda: "1.0.0" in self.text("about"))
        self.assertIn("voice english", self.text("about"))
        self.assertEqual(self.element("openapi").get_attribute("href"), self.service.url("/ui/openapi.yaml"))

        # Every control has a label, and Tab walks them in reading order.
        unlabelled = d.execute_script(
            "return [...document.querySelectorAll('textarea, select, input')]"
            ".filter(e => e.labels.length === 0).map(e => e.id);")
        self.assertEqual(unlabelled, [])
        self.element("message").click()
        order = []
        for _ in range(8):
            d.switch_to.active_element.send_keys(Keys.TAB)
            order.append(d.switch_to.active_element.get_attribute("id"))
        self.assertEqual(order, ["voice", "format", "rate", "depth", "gain", "jingle", "key", "speak"])

        # The voice choice lists the served voices, the default chosen.
        self.wait("the voices are listed", lambda: len(Select(self.element("voice")).options) == 2)
        choice = Select(self.element("voice"))
        self.assertEqual([o.get_attribute("value") for o in choice.options], ["english", "german"])
        self.assertEqual(choice.first_selected_option.get_attribute("value"), "english")

        # Speak, listen, download.
        choice.select_by_value("german")
        Select(self.element("rate")).select_by_value("16000")
        Select(self.element("depth")).select_by_value("16")
        self.element("jingle").click()
        self.speak("Welcome aboard. The train leaves from platform two.")
        self.wait("the audio element has a duration", lambda: self.duration() > 0)
        self.assertRegex(self.text("status"), r"^Took \d+\.\d\d s")
        self.assertFalse(self.element("error").is_displayed())
        download = self.element("download")
        self.assertTrue(download.is_displayed())
        self.assertTrue(download.get_attribute("href").startswith("blob:"))
        # The name the service gives its audio.
        self.assertEqual(download.get_attribute("download"), "sound.wav")
        # The request just made, as a command to run elsewhere.
        command = self.text("curl")
        self.assertTrue(command.startswith("curl -sS -o sound.wav"), command)
        self.assertIn("platform two", command)
        self.assertIn(self.service.url("/v1/getaudio"), command)
        self.assertTrue(self.element("copy-curl").is_displayed())
        if ARGS.screenshot:
            d.save_screenshot(ARGS.screenshot)
        # Loading the page, its documents and its audio left the console
        # without a single error (no request for an icon either).
        self.assertEqual([e["message"] for e in d.get_log("browser") if e["level"] == "SEVERE"], [])

        # Another format: the browser plays the MP3, and saves it as one.
        Select(self.element("format")).select_by_value("mp3")
        self.speak("Welcome aboard.")
        self.wait("the MP3 is offered", lambda: download.get_attribute("download") == "sound.mp3")
        self.wait("the MP3 has a duration", lambda: self.duration() > 0)
        self.assertEqual(download.text, "Download MP3")
        self.assertFalse(self.element("error").is_displayed())
        self.assertTrue(self.text("curl").startswith("curl -sS -o sound.mp3"), self.text("curl"))
        Select(self.element("format")).select_by_value("")

        # A message over the service's limit: its 400 with the service's own
        # reason, the count showing why, and nothing left of the earlier
        # result.
        self.speak("x" * (MAX_MESSAGE_LENGTH + 1))
        self.assertEqual(self.text("message-count"), f"{MAX_MESSAGE_LENGTH + 1} of {MAX_MESSAGE_LENGTH} bytes")
        self.wait("the 400 is shown", lambda: self.element("error").is_displayed())
        self.assertEqual(self.text("error"), "The service refused the request (400 Bad Request): message too long.")
        self.assertEqual(self.element("error").get_attribute("role"), "alert")
        self.assertFalse(download.is_displayed())
        self.assertEqual(self.text("status"), "")
        self.assertFalse(d.execute_script("return document.getElementById('player').hasAttribute('src');"))

        # From the keyboard: a sample text, Ctrl+Enter in the message, and
        # Enter on the button, whose focus stays where it was.
        Select(self.element("samples")).select_by_value("ssml-break")
        box = self.element("message")
        self.assertTrue(box.get_attribute("value").startswith("<speak>"))
        self.assertEqual(d.switch_to.active_element.get_attribute("id"), "message")
        # (The samples are longer than this service's limit.)
        box.clear()
        box.send_keys("<speak>Mind <break time=\"300ms\"/> the gap.</speak>")
        box.send_keys(Keys.CONTROL, Keys.ENTER)
        self.wait("Ctrl+Enter spoke", lambda: self.duration() > 0)
        self.element("speak").send_keys(Keys.ENTER)
        self.wait("Enter on the button spoke", lambda: self.text("status").startswith("Took "))
        self.assertEqual(d.switch_to.active_element.get_attribute("id"), "speak")
        # The hint is the message's description, not part of its name.
        self.assertEqual(d.execute_script("return document.getElementById('message').labels[0].textContent.trim();"),
                         "Message")

        # The page's audio requests count as any others; the page itself and
        # its info document are no audio requests.
        counts = self.metrics()
        self.assertEqual((counts.get("tts_calls_good_total"), counts.get("tts_calls_bad_total")), ("4", "1"), counts)
        self.assertEqual(counts.get('tts_voice_requests_total{voice="german"}'), "5", counts)

        # Since then, no policy violation and no script error: the one line
        # is the browser's own about the 400 provoked above.
        problems = [e["message"] for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("/v1/getaudio", problems[0])
        self.assertIn("400", problems[0])

        # A service that does not answer.
        self.service.stop()
        self.speak("Anyone there?")
        self.wait("the missing service is shown", lambda: "did not answer" in self.text("error"))

        # A phone's width: nothing sticks out sideways.
        d.set_window_size(375, 800)
        overflow = d.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
        self.assertLessEqual(overflow, 0)

    def test_api_key(self):
        # A service that wants a key: the page says so, and works once one is entered.
        d = self.driver
        d.get(self.service.url("/ui"))
        self.wait("version and voice shown", lambda: "1.0.0" in self.text("about"))
        self.assertEqual(len(Select(self.element("voice")).options), 1, "no voices without a key")
        self.speak("Welcome aboard.")
        self.wait("the 401 is shown", lambda: self.element("error").is_displayed())
        self.assertIn("needs an API key (401", self.text("error"))

        self.element("key").send_keys(API_KEY)
        self.element("message").click()  # the key field's change
        self.wait("the voices are listed", lambda: len(Select(self.element("voice")).options) == 2)
        self.speak("Welcome aboard.")
        self.wait("the audio element has a duration", lambda: self.duration() > 0)
        self.assertFalse(self.element("error").is_displayed())
        self.assertEqual(self.element("key").get_attribute("type"), "password")
        self.assertNotIn(API_KEY, self.service.output())


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the built tts binary")
    parser.add_argument("--engine-dir", required=True, help="the test engine's directory")
    parser.add_argument("--jingle", required=True, help="artifacts/ZQ-JINGLE.wav")
    parser.add_argument("--screenshot", help="where to save a PNG of the page with its audio")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary, ARGS.engine_dir, ARGS.jingle = (os.path.abspath(p) for p in (ARGS.binary, ARGS.engine_dir, ARGS.jingle))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
