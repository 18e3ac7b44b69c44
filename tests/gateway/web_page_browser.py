# SPDX-License-Identifier: MIT
"""The gateway's web page in real headless Chromium, through Selenium.

Starts the simulator (module 1's ain 0 ramps), mosquitto and `korvane serve`
with [web] on free loopback ports, then: the page lists the modules and
their values; the ramp is followed live and the lag from each reading's
exchange to the page showing it is measured (median and p95 printed);
without the token the dout switch is disabled and a scripted POST gets 401
with the simulator's output unchanged; with the token the switch, worked by
the keyboard, turns the output on and the page shows the module's
acknowledgement. A screenshot goes to ARTEFACTS/web-page.png. The gateway
restarts: the page reconnects by itself and shows the new gateway's whole
state. At a phone's width nothing is wider than the window.

Usage: /usr/bin/python3 web_page_browser.py KORVANE KORVANE_SIM ARTEFACTS [--shot PATH [--shot-size WxH]]
(--shot: also a screenshot of the top of the page at PATH, for the docs.)
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

TOKEN = "page29-test-token-5f1c"
RAMP_PERIOD_MS = 40000  # ain 0 of module 1 climbs 0..4000 over 40 s: a new value every poll
LAG_SECONDS = 8         # how long the ramp is watched


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, within):
    """check() until it is truthy, at most `within` seconds; its value, or an AssertionError."""
    deadline = time.monotonic() + within
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %.0f s: %s" % (within, what))
        time.sleep(0.1)


def http(url, body=None, headers=None):
    """(status, body) of a GET, or a POST of `body`."""
    request = urllib.request.Request(url, data=body, headers=headers or {},
                                     method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class Children:
    """The processes the test starts, stopped at the end whatever happens."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.running = []

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.workdir, name + ".log"), "w")
        process = subprocess.Popen(argv, stdout=subprocess.PIPE if name == "sim" else log, stderr=log,
                                   env=env, text=True)
        self.running.append((name, process))
        return process

    def log(self, name):
        try:
            with open(os.path.join(self.workdir, name + ".log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        for name, process in reversed(self.running):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=5)


def sim_output(state_file, address, channel):
    """The simulator's digital output, from its state file (written after every output change)."""
    with open(state_file) as f:
        state = json.load(f)
    for module in state["modules"]:
        if module["address"] == address:
            return bool(module["digital_outputs"][channel])
    raise AssertionError("no module %d in the simulator's state" % address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvane")
    parser.add_argument("sim")
    parser.add_argument("artefacts")
    parser.add_argument("--shot")
    parser.add_argument("--shot-size", default="1000x1000", help="the window for --shot, WIDTHxHEIGHT")
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="korvane-web-page-")
    children = Children(workdir)
    driver = None
    try:
        # The simulator: module 1 with a ramping ain 0, module 2 as it comes.
        sim_conf = os.path.join(workdir, "sim.conf")
        with open(sim_conf, "w") as f:
            f.write("module 1\nai 0 ramp 0 4000 %d\nmodule 2\n" % RAMP_PERIOD_MS)
        state_file = os.path.join(workdir, "sim-state.json")
        sim = children.start("sim", [args.sim, "--config", sim_conf, "--state-file", state_file])
        device = sim.stdout.readline().strip()
        assert device.startswith("/dev/"), "the simulator gave no device: %r %s" % (device, children.log("sim"))

        broker_port = free_port()
        with open(os.path.join(workdir, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n" % broker_port)
        children.start("mosquitto", ["mosquitto", "-c", os.path.join(workdir, "mosquitto.conf")])

        web_port = free_port()
        serve_conf = os.path.join(workdir, "serve.toml")
        with open(serve_conf, "w") as f:
            f.write(f"""[broker]
host = "127.0.0.1"
port = {broker_port}
prefix = "page"

[web]
listen = "127.0.0.1:{web_port}"
token_env = "KORVANE_WEB_TOKEN"

[[line]]
name = "bench"
device = "{device}"
timeout = 200

[[line.module]]
address = 1
read = ["ain 0-1 every 100ms", "din 0-1 every 500ms"]
outputs = ["dout 0-3", "aout 0"]

[[line.module.channel]]
topic = "ain 0"
name = "Tank level"
scale = 0.025
unit = "%"
precision = 1

[[line.module]]
address = 2
read = ["ain8 every 1s", "din4 every 1s"]
""")
        env = dict(os.environ, KORVANE_WEB_TOKEN=TOKEN)
        serve = children.start("serve", [args.korvane, "serve", "--config", serve_conf], env=env)
        base = "http://127.0.0.1:%d" % web_port
        wait_for("korvane serve listens on %s\n%s" % (base, children.log("serve")),
                 lambda: serve.poll() is None and _answers(base), 15)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1200,1000", "--user-data-dir=" + os.path.join(workdir, "chromium")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(20)
        driver.set_script_timeout(20)
        driver.get(base + "/")

        # The modules and their values.
        def text(selector):
            found = driver.find_elements(By.CSS_SELECTOR, selector)
            return found[0].text if found else ""
        wait_for("the page says live", lambda: text("#live") == "live", 15)
        wait_for("module 1 online", lambda: "online" in text('[data-module="bench/1"] header'), 15)
        wait_for("module 2 online", lambda: "online" in text('[data-module="bench/2"] header'), 15)
        wait_for("module 2's ain 1 (512 counts)",
                 lambda: text('[data-id="bench/2/ain/1"] td:nth-child(2)').startswith("512"), 15)
        wait_for("module 1's ain 0 in %", lambda: text('[data-id="bench/1/ain/0"] td:nth-child(2)').endswith(" %"), 15)
        assert "Tank level" in text('[data-id="bench/1/ain/0"]')
        assert text('[data-id="bench/2/din4"] td:nth-child(2)').count("off") + \
            text('[data-id="bench/2/din4"] td:nth-child(2)').count("on") == 4, "din4 as four on/off"
        assert "open" in text('[data-line="bench"] dl') or "unknown" in text('[data-line="bench"] dl')

        # The ramp, followed live: each new reading's time against when the page shows it.
        samples = driver.execute_async_script("""
            const [seconds, done] = arguments;
            const row = document.querySelector('[data-id="bench/1/ain/0"]');
            const lags = [], values = [];
            new MutationObserver(() => {
              lags.push(Date.now() - Number(row.dataset.at));
              values.push(row.children[1].textContent);
            }).observe(row, {attributes: true, attributeFilter: ["data-at"]});
            setTimeout(() => done({lags, values}), seconds * 1000);
        """, LAG_SECONDS)
        lags = samples["lags"]
        assert len(lags) >= LAG_SECONDS * 3, "too few updates of the ramp: %d" % len(lags)
        lags.sort()
        median = statistics.median(lags)
        p95 = lags[min(len(lags) - 1, int(len(lags) * 0.95))]
        print("ramp followed: %d updates in %d s; lag from the exchange to the page: median %.0f ms, p95 %.0f ms, "
              "max %.0f ms" % (len(lags), LAG_SECONDS, median, p95, lags[-1]))
        values = [float(v.split()[0]) for v in samples["values"] if v.split() and v.split()[0] != "-"]
        rising = sum(1 for a, b in zip(values, values[1:]) if b > a)
        assert rising >= len(values) // 2, "the ramp does not climb on the page: %s" % values[:20]
        assert median < 1000, "a reading takes more than a second to reach the page: median %.0f ms" % median

        # Without the token: the switch is disabled, and a POST is refused with nothing sent.
        switch = driver.find_element(By.CSS_SELECTOR, 'button[data-set="bench/1/dout/0"]')
        assert not switch.is_enabled(), "the switch is enabled without a token"
        assert "read-only" in text("#token-state")
        body = json.dumps({"line": "bench", "address": 1, "op": "dout", "channel": 0, "value": True})
        refused = driver.execute_async_script("""
            const [body, done] = arguments;
            fetch("/api/set", {method: "POST", headers: {"Content-Type": "application/json"}, body})
              .then((r) => done(r.status), (e) => done(String(e)));
        """, body)
        assert refused == 401, "a POST without the token got %r" % refused
        status, _ = http(base + "/api/set", body.encode(),
                         {"Content-Type": "application/json", "Authorization": "Bearer wrong-" + TOKEN})
        assert status == 401, "a POST with a wrong token got %d" % status
        time.sleep(0.5)
        assert not sim_output(state_file, 1, 0), "the refused POSTs reached the module"

        # With the token, by keyboard: the switch turns the output on, and the page shows the acknowledgement.
        field = driver.find_element(By.ID, "token")
        field.send_keys(TOKEN, Keys.ENTER)
        wait_for("the switch enabled with the token", lambda: switch.is_enabled(), 5)
        switch.send_keys(Keys.SPACE)  # a native button: the keyboard works it as a click would
        wait_for("the switch shows the acknowledged state",
                 lambda: switch.get_attribute("aria-checked") == "true" and switch.text == "on", 10)
        wait_for("the page says acknowledged", lambda: "acknowledged" in text('[data-id="bench/1/dout/0"]'), 10)
        wait_for("the simulator's output 0 on", lambda: sim_output(state_file, 1, 0), 10)
        assert not sim_output(state_file, 1, 1), "another output changed"
        token_kept = driver.execute_script("return document.cookie + '|' + sessionStorage.getItem('korvane-token')")
        assert token_kept == "|" + TOKEN, "the token is kept in a cookie or not in sessionStorage: %r" % token_kept

        shot = os.path.join(args.artefacts, "web-page.png")
        driver.save_screenshot(shot)
        print("screenshot:", shot)
        if args.shot:
            driver.set_window_size(*(int(n) for n in args.shot_size.split("x")))
            driver.execute_script("window.scrollTo(0, 0)")
            time.sleep(1)
            driver.save_screenshot(args.shot)
            print("screenshot for the docs:", args.shot)
            driver.set_window_size(1200, 1000)

        # The gateway restarts: the page says the stream is lost, comes back by
        # itself and gets the whole state again.
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=5)
        wait_for("the page says the connection is lost", lambda: "lost" in text("#live"), 10)
        serve = children.start("serve-again", [args.korvane, "serve", "--config", serve_conf], env=env)
        wait_for("korvane serve listens again\n%s" % children.log("serve-again"),
                 lambda: serve.poll() is None and _answers(base), 15)
        wait_for("the page live again", lambda: text("#live") == "live", 20)
        wait_for("module 2's ain 1 after the reconnection",
                 lambda: text('[data-id="bench/2/ain/1"] td:nth-child(2)').startswith("512"), 15)
        # The new gateway has set nothing: the page shows its state, not the one it had.
        assert "not set since the start" in text('[data-id="bench/1/dout/0"]'), text('[data-id="bench/1/dout/0"]')
        rebuilt = driver.find_element(By.CSS_SELECTOR, 'button[data-set="bench/1/dout/0"]')
        assert rebuilt.get_attribute("aria-checked") == "false"

        # A phone's width: nothing wider than the window.
        driver.set_window_size(390, 844)
        time.sleep(0.5)
        overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0, "the page is %d px wider than a phone's window" % overflow
        driver.set_window_size(1200, 1000)

        assert serve.poll() is None, "korvane serve ended: %s" % children.log("serve")
        print("web page: modules, live ramp, token-less refusal and acknowledged switch all shown")
        return 0
    except Exception:
        print("korvane serve's log:\n" + children.log("serve"), file=sys.stderr)
        raise
    finally:
        if driver is not None:
            driver.quit()
        children.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def _answers(base):
    try:
        return http(base + "/")[0] == 200
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
