#!/usr/bin/python3
"""The operator console in a real browser.

Headless Chromium, driven by Selenium, against the real orvanta-server, a real redis-server and real
orvanta-agent processes, all started here on free loopback ports. CTest runs this file (label
`browser`) with ORVANTA_SERVER_BIN and ORVANTA_AGENT_BIN naming the binaries. With
ORVANTA_CONSOLE_SCREENSHOT set to a file name, the replay test also saves a picture of the branch view.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

SERVER_BIN = os.environ.get("ORVANTA_SERVER_BIN", "build/cmd/server/orvanta-server")
AGENT_BIN = os.environ.get("ORVANTA_AGENT_BIN", "build/clients/agent/orvanta-agent")
CHROMIUM = os.environ.get("ORVANTA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("ORVANTA_CHROMEDRIVER", "/usr/bin/chromedriver")
TOKEN = "console-browser-token"
RESTAURANT = "7"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")

state = {}  # the processes and folders shared by every test of this file


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # A test killed by CTest's time-out must not leave its servers behind.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Process:
    """A child process whose output goes to a log file in the test's folder."""

    def __init__(self, name, args, env=None):
        self.log_path = os.path.join(state["dir"], name + ".log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, preexec_fn=die_with_parent)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def wait_until(what, check, timeout=20.0, interval=0.2):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except (OSError, StaleElementReferenceException) as e:
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what} (last: {last!r})")


def base_url(port=None):
    return f"http://127.0.0.1:{port or state['port']}"


def call(method, path, body=None, token=TOKEN, port=None):
    """One API request; gives (status, headers, text)."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base_url(port) + path, data=data, method=method)
    if token:
        req.add_header("X-WS-TOKEN", token)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.headers, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def register_printer(branch, printer, name, port=None):
    status, _, text = call("POST", "/v1/printers", {"restaurant_id": RESTAURANT, "branch_id": branch,
                                                    "printer_id": printer, "name": name}, port=port)
    assert status == 201, text


def create_job(branch, printer, order_ref, max_attempts):
    status, _, text = call("POST", "/v1/jobs", {
        "restaurant_id": RESTAURANT, "branch_id": branch, "order_ref": order_ref,
        "items": [{"name": "Burger", "quantity": 1, "category": "grill"}],
        "default_printer_id": printer, "max_attempts": max_attempts})
    assert status == 202, text
    return json.loads(text)


def job_details(job_id):
    status, _, text = call("GET", "/v1/jobs/" + job_id, token=None)
    assert status == 200, text
    return json.loads(text)


def start_agent(name, branch, printer, fail_rate=0, extra=(), port=None):
    return Process(name, [AGENT_BIN, "-server", f"ws://127.0.0.1:{port or state['port']}/ws", "-token", TOKEN,
                          "-restaurant", RESTAURANT, "-branch", branch, "-printer", printer, "-name", name,
                          "-fail-rate", str(fail_rate), *extra])


def status_route_exists():
    status, _, _ = call("GET", f"/v1/printers/status?restaurant_id={RESTAURANT}&branch_id=1")
    return status != 404


def setUpModule():
    state["dir"] = tempfile.mkdtemp(prefix="orvanta-browser-")
    redis_port = free_port()
    state["redis"] = Process("redis", ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                                       "--save", "", "--appendonly", "no", "--dir", state["dir"]])
    wait_until("redis-server", lambda: socket.create_connection(("127.0.0.1", redis_port), 1).close() or True)
    state["port"] = free_port()
    # Only what the server needs: no order database, so branch API keys are refused.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "WS_TOKEN": TOKEN, "PORT": str(state["port"]),
           "REDIS_URL": f"redis://127.0.0.1:{redis_port}/0", "DISPATCH_POLL_MS": "200", "IO_THREADS": "2",
           # Alerts and long waits show within seconds.
           "PRINTER_ALERT_SECONDS": "2"}
    state["redis_port"] = redis_port
    state["server"] = Process("server", [SERVER_BIN], env=env)
    wait_until("orvanta-server", lambda: call("GET", "/health")[0] == 200)


def start_order_database():
    """A MariaDB of the test's own, on a free port, with the point-of-sale printers table; gives its DSN."""
    if "db_dsn" in state:
        return state["db_dsn"]
    datadir = os.path.join(state["dir"], "mariadb")
    sock = os.path.join(state["dir"], "mariadb.sock")
    tuning = ["--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M", "--skip-log-bin", "--skip-name-resolve"]
    subprocess.run(["mariadb-install-db", "--no-defaults", "--user=root", f"--datadir={datadir}",
                    "--auth-root-authentication-method=normal", "--skip-test-db", *tuning],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = free_port()
    state["mariadb"] = Process("mariadb", ["mariadbd", "--no-defaults", "--user=root", f"--datadir={datadir}",
                                           f"--socket={sock}", f"--port={port}", "--bind-address=127.0.0.1",
                                           f"--pid-file={state['dir']}/mariadbd.pid", f"--tmpdir={state['dir']}",
                                           *tuning])

    def sql(statement):
        return subprocess.run(["mariadb", "--no-defaults", "-S", sock, "-uroot", "-e", statement],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    wait_until("mariadbd", lambda: sql("SELECT 1"), timeout=60, interval=0.5)
    assert sql("CREATE DATABASE pos; CREATE TABLE pos.printers (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT "
        "NOT NULL, branch_id BIGINT NOT NULL, name VARCHAR(255) NULL, type VARCHAR(64) NULL, is_active TINYINT NOT "
        "NULL DEFAULT 1); CREATE TABLE pos.branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, "
        "unique_hash VARCHAR(255) NOT NULL); "
        f"INSERT INTO pos.printers VALUES (31, {RESTAURANT}, 700, 'Database grill', 'kitchen', 1);"), "pos tables"
    state["db_dsn"] = f"root@tcp(127.0.0.1:{port})/pos"
    return state["db_dsn"]


def tearDownModule():
    for name in ("db_server", "server", "mariadb", "redis"):
        if name in state:
            state[name].stop()
    if os.environ.get("ORVANTA_BROWSER_KEEP"):
        print("logs kept in", state["dir"])
    else:
        shutil.rmtree(state["dir"], ignore_errors=True)


class ConsoleTest(unittest.TestCase):
    branch = "100"
    port = None  # the module's server; a test class may point at another one

    def setUp(self):
        options = Options()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--window-size=1280,1000", "--lang=en-GB",
                    f"--user-data-dir={tempfile.mkdtemp(prefix='chromium-', dir=state['dir'])}"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.agents = []

    def tearDown(self):
        try:
            # The page must never trip its own Content-Security-Policy nor throw.
            problems = [e["message"] for e in self.driver.get_log("browser")
                        if re.search(r"Content Security Policy|Refused to|Uncaught", e["message"])]
            self.assertEqual(problems, [])
        finally:
            self.driver.quit()
            for agent in self.agents:
                agent.stop()

    # --- page helpers ------------------------------------------------------------------------------

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.find(css).text

    def wait_text(self, css, pattern, timeout=20.0):
        return wait_until(f"{css} to show {pattern!r}",
                          lambda: re.search(pattern, self.driver.find_element(By.CSS_SELECTOR, css).text)
                          if self.driver.find_elements(By.CSS_SELECTOR, css) else None, timeout)

    def open_console(self):
        self.driver.get(base_url(self.port) + "/console")

    def sign_in(self, secret=TOKEN, branch=None, kind="token", restaurant=RESTAURANT):
        self.find(f"input[name=kind][value={kind}]").click()
        for field, value in (("#secret", secret), ("#restaurant", restaurant), ("#branch", branch or self.branch)):
            self.find(field).clear()
            self.find(field).send_keys(value)
        self.find("#sign-in-form button[type=submit]").click()

    def signed_in(self):
        self.wait_text("#session-label", f"branch {self.branch}")
        self.assertFalse(self.find("#console").get_attribute("hidden"))

    def show_job(self, job_id):
        field = self.find("#job-id")
        field.clear()
        field.send_keys(job_id, Keys.ENTER)
        return self.wait_text("#job-summary", job_id)


class PageTest(ConsoleTest):
    def test_replies_carry_the_policy_and_pages_have_no_inline_code(self):
        for path, ctype in (("/console", "text/html"), ("/console/", "text/html"),
                            ("/console/console.js", "text/javascript"), ("/console/console.css", "text/css")):
            with self.subTest(path=path):
                status, headers, body = call("GET", path, token=None)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(ctype), headers["Content-Type"])
                self.assertEqual(headers["Content-Security-Policy"], CSP)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                if ctype == "text/html":
                    # Inline code would be blocked by the policy: every script is a file, no style attribute.
                    self.assertNotRegex(body, r"<script(?![^>]*\bsrc=)|<style|\sstyle=|\son[a-z]+=")
                if ctype == "text/javascript":
                    self.assertNotIn("innerHTML", body)
                    self.assertNotIn("localStorage", body)
        for method, path, want in (("GET", "/console/missing.js", 404), ("POST", "/console", 405)):
            with self.subTest(method=method, path=path):
                status, headers, _ = call(method, path, token=None)
                self.assertEqual(status, want)
                self.assertEqual(headers["Content-Security-Policy"], CSP)

    def test_sign_in_refuses_a_wrong_credential_and_keeps_a_right_one_for_the_tab(self):
        self.open_console()
        # Without an order database every branch API key is refused, like a wrong token.
        for kind, secret in (("token", "not-the-token"), ("key", "some-branch-key")):
            with self.subTest(kind=kind):
                self.sign_in(secret=secret, kind=kind)
                self.wait_text("#sign-in-message", "Wrong credential")
                self.assertTrue(self.find("#console").get_attribute("hidden"))
                self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('orvanta.console')"))
        self.find("input[name=kind][value=token]").click()

        # The keyboard alone: type into the fields, Tab between them, Enter submits.
        self.driver.refresh()
        self.wait_text("#sign-in-title", "Sign in")
        active = self.driver.switch_to.active_element
        self.assertEqual(active.get_attribute("id"), "secret")
        active.send_keys(TOKEN, Keys.TAB)
        self.driver.switch_to.active_element.send_keys(RESTAURANT, Keys.TAB)
        self.driver.switch_to.active_element.send_keys(self.branch, Keys.ENTER)
        self.signed_in()

        stored = json.loads(self.driver.execute_script("return sessionStorage.getItem('orvanta.console')"))
        self.assertEqual(stored["secret"], TOKEN)
        self.assertEqual(self.driver.execute_script("return localStorage.length"), 0)
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")

        self.driver.refresh()  # the same tab keeps the credential
        self.signed_in()
        self.find("#sign-out").send_keys(Keys.ENTER)
        self.wait_text("#sign-in-title", "Sign in")
        self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('orvanta.console')"))


class BranchViewTest(ConsoleTest):
    branch = "200"

    def printer_cells(self, printer):
        rows = self.driver.find_elements(By.CSS_SELECTOR, f"#printers tbody tr[data-printer='{printer}']")
        return [td.text for td in rows[0].find_elements(By.TAG_NAME, "td")] if rows else None

    def test_printers_are_listed_as_text_refreshed_without_reload_and_fit_a_phone(self):
        hostile = "<b>Bar</b> & <img src=x>"
        register_printer(self.branch, "bar-1", hostile)
        self.open_console()
        self.sign_in()
        self.signed_in()
        cells = wait_until("printer bar-1", lambda: self.printer_cells("bar-1"))
        self.assertEqual(cells[1], hostile)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#printers b, #printers img"), [])
        if not status_route_exists():
            self.assertEqual(cells[2], "unknown")
            self.wait_text("#printers-note", r"Agents connected to the whole server: \d+")

        # A printer added later shows up on a timer, on the same page.
        self.driver.execute_script("window.notReloaded = true")
        register_printer(self.branch, "grill-1", "Grill")
        wait_until("printer grill-1", lambda: self.printer_cells("grill-1"), timeout=15)
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))

        self.driver.set_window_size(390, 844)
        wait_until("the phone layout", lambda: self.driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), timeout=5)

    def state_cell(self, printer):
        return self.find(f"#printers tbody tr[data-printer='{printer}'] td:nth-child(3)")

    def test_a_connected_printer_that_cannot_print_is_shown_so_with_its_detail(self):
        if not status_route_exists():
            self.skipTest("GET /v1/printers/status answers 404 on this server: printer state cannot be shown")
        register_printer(self.branch, "broken-1", "Broken")
        register_printer(self.branch, "fine-1", "Fine")
        # Nothing listens on this port: the agent connects to the server but cannot reach its printer.
        self.agents.append(start_agent("agent-broken", self.branch, "broken-1",
                                       extra=("-output", f"tcp://127.0.0.1:{free_port()}")))
        self.agents.append(start_agent("agent-fine", self.branch, "fine-1"))
        self.open_console()
        self.sign_in()
        self.signed_in()
        wait_until("broken-1 unable to print",
                   lambda: (self.printer_cells("broken-1") or [""] * 3)[2].startswith("cannot print"))
        cell = self.state_cell("broken-1")
        self.assertIn("not_responding", cell.text)
        self.assertIn("refused", cell.text)
        state = cell.find_element(By.CSS_SELECTOR, ".state")
        self.assertEqual(state.text, "cannot print")
        self.assertEqual(state.value_of_css_property("color"), "rgba(164, 14, 38, 1)")  # the red of offline
        # A printer without a reported trouble stays online.
        wait_until("fine-1 online", lambda: (self.printer_cells("fine-1") or [None] * 3)[2] == "online")

    def test_printers_in_alert_and_long_waits_stand_out(self):
        if not status_route_exists():
            self.skipTest("GET /v1/printers/status answers 404 on this server: printer state cannot be shown")
        register_printer(self.branch, "late-1", "Late")
        register_printer(self.branch, "calm-1", "Calm")
        create_job(self.branch, "late-1", "T-late", 3)  # no agent: its task waits while the printer is offline
        self.open_console()
        self.sign_in()
        self.signed_in()
        row_css = "#printers tbody tr[data-printer='late-1']"
        # Within the alert time (2 s here) it waits like any other; past it, the row is in alert.
        wait_until("late-1 in alert", lambda: "alert" in self.find(row_css).get_attribute("class").split(), timeout=30)
        self.assertIn("in alert", self.state_cell("late-1").text)
        self.assertEqual(self.find(f"{row_css} td:nth-child(7)").get_attribute("class"), "late")
        calm = self.find("#printers tbody tr[data-printer='calm-1']")
        self.assertNotIn("alert", calm.get_attribute("class") or "")
        self.assertEqual(calm.find_element(By.CSS_SELECTOR, "td:nth-child(7)").get_attribute("class"), "")

    def test_a_printer_goes_online_when_its_agent_connects_and_offline_when_it_stops(self):
        if not status_route_exists():
            self.skipTest("GET /v1/printers/status answers 404 on this server: printer state cannot be shown")
        register_printer(self.branch, "live-1", "Live")
        self.open_console()
        self.sign_in()
        self.signed_in()
        wait_until("live-1 offline", lambda: (self.printer_cells("live-1") or [None] * 3)[2] == "offline")
        agent = start_agent("agent-live", self.branch, "live-1")
        self.agents.append(agent)
        wait_until("live-1 online", lambda: (self.printer_cells("live-1") or [None] * 3)[2] == "online")
        agent.stop()
        wait_until("live-1 offline again", lambda: (self.printer_cells("live-1") or [None] * 3)[2] == "offline",
                   timeout=30)


class OrderDatabaseTest(ConsoleTest):
    """A server with an order database lists the database's printers; the registered ones keep their names."""
    branch = "700"

    @classmethod
    def setUpClass(cls):
        dsn = start_order_database()
        cls.port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "WS_TOKEN": TOKEN, "PORT": str(cls.port),
               "REDIS_URL": f"redis://127.0.0.1:{state['redis_port']}/1", "DB_DSN": dsn, "IO_THREADS": "2"}
        state["db_server"] = Process("db-server", [SERVER_BIN], env=env)
        wait_until("orvanta-server with the order database", lambda: call("GET", "/health", port=cls.port)[0] == 200)

    def test_registered_printers_keep_their_names_beside_the_databases(self):
        register_printer(self.branch, "kitchen-reg", "Registered kitchen", port=self.port)
        self.open_console()
        self.sign_in()
        self.signed_in()

        def names():
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#printers tbody tr")
            return {r.get_attribute("data-printer"): r.find_elements(By.TAG_NAME, "td")[1].text for r in rows}

        wait_until("both printers with names",
                   lambda: names() == {"31": "Database grill", "kitchen-reg": "Registered kitchen"})


class JobViewTest(ConsoleTest):
    branch = "300"

    def test_a_job_is_found_by_id_with_its_tasks(self):
        created = create_job(self.branch, "kitchen-<1>", "T<12>", 2)
        job_id = created["job"]["job_id"]
        self.open_console()
        self.sign_in()
        self.signed_in()
        self.show_job(job_id)
        summary = self.text("#job-summary")
        self.assertIn("T<12>", summary)
        self.assertIn("queued", summary)
        row = self.find("#tasks tbody tr")
        cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[:5], [created["tasks"][0]["task_id"], "kitchen-<1>", "pending", "0 of 2", "—"])
        # The ticket as the agent would print it, at the 80 mm paper's 576 dots.
        img = self.find("#previews img")
        self.assertIn(f"/tasks/{created['tasks'][0]['task_id']}/preview.png", img.get_attribute("src"))
        wait_until("the ticket's picture to load", lambda: self.driver.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", img) == 576)

        self.show_job_missing("no-such-job")

    def test_jobs_are_found_by_their_order_reference(self):
        single = create_job(self.branch, "kitchen-2", "A-55", 2)["job"]["job_id"]
        older = create_job(self.branch, "kitchen-2", "B-2", 2)["job"]["job_id"]
        newer = create_job(self.branch, "kitchen-2", "B-2", 2)["job"]["job_id"]
        self.open_console()
        self.sign_in()
        self.signed_in()
        # One job with the reference: shown at once.
        self.show_job("A-55")
        self.assertIn(single, self.text("#job-summary"))
        # Several: listed newest first, each opens the job.
        field = self.find("#job-id")
        field.clear()
        field.send_keys("B-2", Keys.ENTER)
        self.wait_text("#job-message", "2 jobs with order reference B-2")
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#job-results tbody tr")
        self.assertEqual([r.get_attribute("data-job") for r in rows], [newer, older])
        rows[1].find_element(By.CSS_SELECTOR, "button.link").click()
        self.wait_text("#job-summary", older)
        self.assertTrue(self.find("#job-results").get_attribute("hidden"))
        # Neither a reference nor an ID.
        field = self.find("#job-id")
        field.clear()
        field.send_keys("Z-0", Keys.ENTER)
        self.wait_text("#job-message", "No job with ID Z-0, nor with that order reference")

    def show_job_missing(self, job_id):
        field = self.find("#job-id")
        field.clear()
        field.send_keys(job_id, Keys.ENTER)
        self.wait_text("#job-message", f"No job with ID {job_id}")
        self.assertTrue(self.find("#job").get_attribute("hidden"))


class ReplayTest(ConsoleTest):
    branch = "400"

    def test_a_dead_lettered_job_is_replayed_and_printed_again(self):
        register_printer(self.branch, "bar-2", "Bar")
        register_printer(self.branch, "pass-1", "Pass")
        failing = start_agent("agent-failing", self.branch, "bar-2", fail_rate=100)
        self.agents.append(failing)
        job_id = create_job(self.branch, "bar-2", "T7", 1)["job"]["job_id"]
        wait_until("the job to fail", lambda: job_details(job_id)["job"]["status"] == "failed")
        failing.stop()
        healthy = start_agent("agent-healthy", self.branch, "bar-2")
        self.agents.append(healthy)
        wait_until("the healthy agent", lambda: "session ready" in healthy.output())

        self.open_console()
        self.sign_in()
        self.signed_in()
        row_css = f"#dlq tbody tr[data-job='{job_id}']"
        self.wait_text(row_css, "simulated printer offline")
        cells = [td.text for td in self.find(row_css).find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[:3], [job_id, "bar-2", "1"])

        self.find(f"{row_css} button.link").click()  # the job view, from the dead-letter row
        self.wait_text("#tasks tbody", "failed")
        self.wait_text("#tasks tbody", "simulated printer offline")

        self.find(f"{row_css} button:not(.link)").send_keys(Keys.ENTER)
        self.wait_text(f"{row_css} td.result", r"Replayed 1 task: queued again\.")
        # The shown job refreshes by itself until the agent has printed it.
        self.wait_text("#job-summary dd.status", "^completed$", timeout=30)
        self.wait_text("#tasks tbody", "completed")
        task_id = job_details(job_id)["tasks"][0]["task_id"]
        self.assertIn(f"printing task={task_id}", healthy.output())
        # A second replay finds nothing failed and says so.
        self.find(f"{row_css} button:not(.link)").click()
        self.wait_text(f"{row_css} td.result", "Nothing replayed")
        # Another visit (no outcome of its own to show) still sees the entry as replayed, with its order.
        self.driver.refresh()
        self.signed_in()
        self.wait_text(f"{row_css} td.result", "^replayed ")
        self.assertIn("replayed", self.find(row_css).get_attribute("class").split())
        self.assertEqual(self.find(f"{row_css} td:nth-child(6)").text, "T7")
        self.assertEqual(self.find(f"{row_css} button:not(.link)").text, "Replay again")

        shot = os.environ.get("ORVANTA_CONSOLE_SCREENSHOT")
        if shot:
            # The whole page in one picture: a viewport as tall as the page (a headless window is not).
            height = self.driver.execute_script("return document.documentElement.scrollHeight")
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 1100, "height": min(height, 2000), "deviceScaleFactor": 1, "mobile": False})
            self.driver.execute_script("window.scrollTo(0, 0)")
            time.sleep(0.5)
            self.driver.save_screenshot(shot)


if __name__ == "__main__":
    unittest.main(verbosity=2)
