"""The report page in a real browser, offline: a report written by the project's own code (the
report writer through the real archive, unpacked into a directory) is opened from disk in headless
Chromium with every network request failing. The page must be well formed, load its four flame
graphs and its timelines, raise no console error (other than the failed release check), show the
program's text as text, and its slider must move the timeline view.

Skips (exit status 77) only where no Chromium or chromedriver is installed."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import xml.dom.minidom
from html.parser import HTMLParser

SKIP = 77
SAMPLE_PROGRAM = os.environ.get("QUORVEX_REPORT_SAMPLE_PROGRAM", "")
# What the sample program puts in the report, to be shown as text.
JOB_ID = "<script>alert('job')</script> & \"co\""
RELEASE_CHECK_HOST = "pypi.org"
FLAME_GRAPHS = ["performance", "performance-reversed", "peak-memory", "peak-memory-reversed"]

VOID_ELEMENTS = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                 "source", "track", "wbr"}


class StructureChecker(HTMLParser):
    """Every element opened is closed, in nesting order (void elements aside)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.errors = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID_ELEMENTS:
            self.open.append((tag, self.getpos()))

    def handle_endtag(self, tag):
        if tag in VOID_ELEMENTS:
            self.errors.append("end tag of void element </%s> at %s" % (tag, self.getpos()))
        elif not self.open or self.open[-1][0] != tag:
            self.errors.append("unexpected </%s> at %s" % (tag, self.getpos()))
        else:
            self.open.pop()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """The few W3C WebDriver commands this test needs, over plain HTTP."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.loads(response.read().decode())["value"]
        except urllib.error.HTTPError as error:
            fail("WebDriver %s %s: %s" % (method, path, error.read().decode()[:2000]))

    def wait_ready(self, process, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if process.poll() is not None:
                fail("chromedriver exited with %s" % process.returncode)
            try:
                with urllib.request.urlopen(self.base + "/status", timeout=5) as response:
                    if json.loads(response.read().decode())["value"].get("ready"):
                        return
            except (urllib.error.URLError, ConnectionError, socket.timeout):
                pass
            time.sleep(0.1)
        fail("chromedriver did not become ready within %d s" % limit)

    def start(self, browser, profile):
        arguments = [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1280,1000",
            # Networking off: no name resolves and every connection goes to a closed port.
            "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
            # Lets the page's script look into the pictures it embeds (all are local files).
            "--allow-file-access-from-files",
        ]
        capabilities = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": browser, "args": arguments},
            "goog:loggingPrefs": {"browser": "ALL"},
        }}}
        self.session = self.call("POST", "/session", capabilities)["sessionId"]

    def path(self, rest):
        return "/session/%s%s" % (self.session, rest)

    def open(self, url):
        self.call("POST", self.path("/url"), {"url": url})

    def run(self, script, *args):
        return self.call("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})

    def wait_for(self, script, what, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.run(script):
                return
            time.sleep(0.1)
        fail("timed out waiting for " + what)

    def console(self):
        return self.call("POST", self.path("/se/log"), {"type": "browser"})

    def actions(self, steps):
        self.call("POST", self.path("/actions"), {"actions": steps})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", self.path("/screenshot"))))

    def quit(self):
        if self.session is not None:
            try:
                self.call("DELETE", "/session/" + self.session)
            finally:
                self.session = None


def check_files(directory):
    with open(os.path.join(directory, "index.html"), encoding="utf-8") as page:
        checker = StructureChecker()
        checker.feed(page.read())
        checker.close()
    problems = checker.errors + ["unclosed <%s> from %s" % (t, p) for t, p in checker.open]
    if problems:
        fail("index.html is not well formed:\n" + "\n".join(problems))
    pictures = []
    for root, _, files in os.walk(directory):
        for name in files:
            if name.endswith(".svg"):
                pictures.append(os.path.join(root, name))
                try:
                    xml.dom.minidom.parse(pictures[-1])
                except Exception as error:  # noqa: BLE001 - any parser complaint fails the test
                    fail("%s is not well formed: %s" % (pictures[-1], error))
    for name in FLAME_GRAPHS:
        if os.path.join(directory, name + ".svg") not in pictures:
            fail("the report has no %s.svg" % name)
    return pictures


def check_page(driver):
    # The framework is inline and works offline: jQuery and Foundation are there, the
    # stylesheet styles the callout, and our own style the body.
    facts = driver.run("""
        var callout = document.querySelector(".callout");
        return {
            jquery: typeof window.jQuery,
            foundation: typeof window.Foundation,
            calloutPadding: getComputedStyle(callout).paddingTop,
            fontSize: getComputedStyle(document.body).fontSize,
            scripts: Array.from(document.scripts).map(function (s) { return s.src; }),
            links: document.querySelectorAll("link").length,
            jobId: document.querySelector("code").textContent,
            title: document.title,
        };""")
    if facts["jquery"] != "function" or facts["foundation"] != "object":
        fail("the framework did not load: %s" % facts)
    if facts["calloutPadding"] in ("", "0px"):
        fail("the framework's stylesheet is not applied: %s" % facts)
    if facts["fontSize"] != "18px":
        fail("the page's own style is not applied: %s" % facts)
    if any(facts["scripts"]) or facts["links"] != 0:
        fail("the page loads code or style from elsewhere: %s" % facts)
    if facts["jobId"] != JOB_ID:
        fail("the job id is not shown as text: %r" % facts["jobId"])
    if not facts["title"].startswith("Quorvex Profiling Report ("):
        fail("unexpected title %r" % facts["title"])

    opened = driver.run("""
        return Array.from(document.querySelectorAll("details")).filter(function (d) {
            return d.querySelector("object") !== null;
        }).map(function (d) { return [d.querySelector("object").id, d.open]; });""")
    expected = [[name + "-svg", not name.endswith("reversed")] for name in FLAME_GRAPHS]
    if opened != expected:
        fail("flame-graph blocks %s, expected %s" % (opened, expected))

    # A closed block loads its picture only when opened: open them all, as a reader would.
    driver.run("""
        document.querySelectorAll("details").forEach(function (d) { d.open = true; });""")

    # Every picture object then loads an SVG document: the four flame graphs, the axis and every
    # thread timeline; every chart image decodes.
    driver.wait_for("""
        return Array.from(document.querySelectorAll("object")).every(function (o) {
            return o.contentDocument !== null && o.contentDocument.documentElement !== null &&
                o.contentDocument.documentElement.tagName === "svg";
        }) && Array.from(document.images).every(function (i) {
            return i.complete && i.naturalWidth > 0;
        });""", "every picture to load")
    loaded = driver.run("""
        return Array.from(document.querySelectorAll("object")).map(function (o) {
            return o.getAttribute("data");
        });""")
    for name in FLAME_GRAPHS:
        if name + ".svg" not in loaded:
            fail("no flame-graph object for %s (objects: %s)" % (name, loaded))
    if not any(data.startswith("performance/thread-") for data in loaded):
        fail("no thread timeline object (objects: %s)" % loaded)
    if "performance/timeline_axis.svg" not in loaded:
        fail("no time axis object (objects: %s)" % loaded)


def view_style(driver):
    return driver.run("""
        var view = document.getElementById("timelineView");
        return [view.style.width, view.style.left,
                document.getElementById("timelineStartPercentage").value,
                document.getElementById("timelineEndPercentage").value];""")


def check_slider(driver):
    before = view_style(driver)
    # Drag the left handle a third of the way across, as a user would.
    handle = driver.run("""
        var handle = document.querySelector("#timelineSlider .slider-handle");
        handle.scrollIntoView({block: "center"});
        var box = handle.getBoundingClientRect();
        var slider = document.getElementById("timelineSlider").getBoundingClientRect();
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2),
                Math.round(slider.width / 3)];""")
    x, y, distance = handle
    driver.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                     "actions": [
                         {"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                         {"type": "pointerDown", "button": 0},
                         {"type": "pointerMove", "x": x + distance // 2, "y": y,
                          "origin": "viewport", "duration": 100},
                         {"type": "pointerMove", "x": x + distance, "y": y,
                          "origin": "viewport", "duration": 100},
                         {"type": "pointerUp", "button": 0}]}])
    driver.wait_for("""
        return document.getElementById("timelineView").style.width !== "%s";""" % before[0],
                    "the timeline view to change after dragging the slider", limit=10)
    dragged = view_style(driver)
    start, end = float(dragged[2]), float(dragged[3])
    if not 0 < start < end:
        fail("the slider's inputs after the drag: %s (before: %s)" % (dragged, before))
    span = (end - start) / 100
    if abs(float(dragged[0].rstrip("%")) - 100 / span) > 0.01 or \
            abs(float(dragged[1].rstrip("%")) + start / span) > 0.01:
        fail("the view after the drag is %s for the range %s..%s" % (dragged, start, end))

    # A known range through the framework's own event: 20..60 shows 40 % of the job, 2.5 times
    # wider, shifted left by half the view's window; the headings move back into sight.
    driver.run("""
        document.getElementById("timelineStartPercentage").value = "20";
        document.getElementById("timelineEndPercentage").value = "60";
        jQuery("#timelineSlider").trigger("moved.zf.slider");""")
    view = view_style(driver)
    if view[:2] != ["250%", "-50%"]:
        fail("the view for 20..60 is %s" % view)
    headings = driver.run("""
        return Array.from(document.getElementsByClassName("timeline-headline")).map(
            function (h) { return h.style.left; });""")
    if not headings or any(h != "20%" for h in headings):
        fail("the headings for 20..60 are at %s" % headings)


def check_console(driver):
    errors = []
    for entry in driver.console():
        if entry.get("level") != "SEVERE":
            continue
        if RELEASE_CHECK_HOST in entry.get("message", ""):
            continue  # the release check, which must fail offline
        errors.append(entry.get("message"))
    if errors:
        fail("console errors:\n" + "\n".join(errors))


def main():
    browser = find_browser()
    chromedriver = shutil.which("chromedriver")
    if browser is None or chromedriver is None:
        print("SKIP: no Chromium and chromedriver installed (apt-get install chromium "
              "chromium-driver)")
        sys.exit(SKIP)
    if not SAMPLE_PROGRAM or not os.path.exists(SAMPLE_PROGRAM):
        fail("QUORVEX_REPORT_SAMPLE_PROGRAM does not name the sample report program: %r"
             % SAMPLE_PROGRAM)

    with tempfile.TemporaryDirectory(prefix="quorvex-report-page-") as work:
        directory = os.path.join(work, "report")
        environment = dict(os.environ, QUORVEX_SAMPLE_REPORT_DIR=directory)
        written = subprocess.run([SAMPLE_PROGRAM, "--gtest_filter=SampleReport.*"],
                                 env=environment, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=300)
        if written.returncode != 0:
            fail("the sample report program failed:\n" + written.stdout.decode(errors="replace"))
        check_files(directory)

        port = free_port()
        profile = os.path.join(work, "profile")
        os.mkdir(profile)
        log = open(os.path.join(work, "chromedriver.log"), "wb")
        server = subprocess.Popen([chromedriver, "--port=%d" % port], stdout=log,
                                  stderr=subprocess.STDOUT)
        driver = WebDriver(port)
        try:
            driver.wait_ready(server, 60)
            driver.start(browser, profile)
            driver.open("file://" + os.path.join(directory, "index.html"))
            driver.wait_for('return document.readyState === "complete";', "the page to load")
            check_page(driver)
            check_console(driver)
            check_slider(driver)
            check_console(driver)
            shot = os.environ.get("QUORVEX_REPORT_SCREENSHOT")
            if shot:
                driver.screenshot(shot)
        finally:
            driver.quit()
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            log.close()
    print("OK")


if __name__ == "__main__":
    main()
