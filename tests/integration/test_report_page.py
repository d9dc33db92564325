"""The report page in a real browser, offline: a report written by the project's own code (the
report writer through the real archive, unpacked into a directory) is opened from disk in headless
Chromium with every network request failing. The page must be well formed, load its four flame
graphs and its timelines, raise no console error (other than the failed release check), show the
program's text as text, and its slider must zoom the timelines: they stretch horizontally only,
their labels are fitted to the new widths, and the time axis above labels the part of the job in
view, lined up with the timelines. A flame graph opened on its own still zooms into a clicked frame
and searches. The report of a thread-per-request job draws its busiest threads one by one and
shows the others in one chart, under a heading that says how many they were.

Skips (exit status 77) only where no Chromium or chromedriver is installed."""

import base64
import json
import os
import re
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
# The report of a long test-suite run (thousands of distinct deep stacks) is written by a test of
# the same program, which also checks its files' sizes.
LARGE_REPORT_TEST = "--gtest_filter=LargeReport.*"
# The report of a thread-per-request job: its threads, the main one among them, and how many of
# them the page draws one by one (the others are summed in one chart).
MANY_THREADS_REPORT_TEST = "--gtest_filter=ManyThreadsReport.*"
MANY_THREADS = 2501
DRAWN_THREADS = 100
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

    def resize(self, width, height):
        self.call("POST", self.path("/window/rect"), {"width": width, "height": height})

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


def wait_for_pictures(driver, limit=30):
    driver.wait_for("""
        return Array.from(document.querySelectorAll("object")).every(function (o) {
            return o.contentDocument !== null && o.contentDocument.documentElement !== null &&
                o.contentDocument.documentElement.tagName === "svg" &&
                o.contentDocument.readyState === "complete";
        }) && Array.from(document.images).every(function (i) {
            return i.complete && i.naturalWidth > 0;
        });""", "every picture to load", limit)


def drag_left_handle(driver):
    """Drags the slider's left handle a third of the way across, as a user would, and returns
    the range it then shows."""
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
        return document.getElementById("timelineView").style.width !== "";""",
                    "the timeline view to change after dragging the slider", limit=10)
    dragged = driver.run("""
        return [document.getElementById("timelineStartPercentage").value,
                document.getElementById("timelineEndPercentage").value];""")
    start, end = float(dragged[0]), float(dragged[1])
    if not 0 < start < end <= 100:
        fail("the slider's inputs after the drag: %s" % dragged)
    return start, end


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
    wait_for_pictures(driver)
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


# What the zoom is judged by, in page pixels: the time axis (its labels and its box), the first
# thread timeline (its picture's height, its whole-width root frame, and one frame whose label
# was cut at load), and where the headings are.
TIMELINE_FACTS = r"""
    var frame = arguments[0];
    var axis = document.querySelector('object[data="performance/timeline_axis.svg"]');
    var picture = document.querySelector('object[data="performance/thread-1.svg"]');
    var box = picture.getBoundingClientRect(), axisBox = axis.getBoundingClientRect();
    var groups = picture.contentDocument.querySelectorAll("#frames > g");
    // A frame with a cut label that lies in the part of the job both zooms below show.
    if (frame < 0) {
        for (var i = 1; i < groups.length && frame < 0; i++) {
            var text = groups[i].querySelector("text");
            var rect = groups[i].querySelector("rect");
            var x = parseFloat(rect.getAttribute("x")), w = parseFloat(rect.getAttribute("width"));
            if (text && /\.\.$/.test(text.textContent) && text.textContent.length >= 5 &&
                    x >= 35 && x + w <= 58) {
                frame = i;
            }
        }
    }
    function place(g) {
        var r = g.querySelector("rect").getBoundingClientRect();
        return [box.left + r.left, r.width, r.height];
    }
    var view = document.getElementById("timelineView");
    return {
        axisLabels: Array.from(axis.contentDocument.querySelectorAll("text")).map(
            function (t) { return t.textContent.trim(); }),
        axisBox: [axisBox.left, axisBox.width],
        pictureHeight: box.height,
        root: place(groups[0]),
        frame: frame,
        frameBox: frame < 0 ? null : place(groups[frame]),
        label: frame < 0 ? null : groups[frame].querySelector("text").textContent,
        headings: Array.from(document.getElementsByClassName("timeline-headline")).map(
            function (h) { return h.getBoundingClientRect().left; }),
        range: [document.getElementById("timelineStartPercentage").value,
                document.getElementById("timelineEndPercentage").value],
        viewStyle: [view.style.width, view.style.left],
    };"""


def job_ms(last_label):
    """The job's length from the last label of the unzoomed axis (a job of seconds)."""
    if not last_label.endswith("s") or "m" in last_label:
        fail("the sample job's axis should be in seconds, its last label is %r" % last_label)
    seconds, thousandths = last_label[:-1].split(".")
    return int(seconds) * 1000 + int(thousandths)


def axis_labels(total_ms, start, end):
    """The 11 labels of the part start..end (percent) of a job of total_ms."""
    first = int(total_ms * start / 100)
    length = int(total_ms * end / 100) - first
    labels = []
    for i in range(11):
        ms = first + (length * i) // 10
        if length <= 60000:
            labels.append("%d.%03ds" % (ms // 1000, ms % 1000))
        elif length <= 3600000:
            labels.append("%dm %ds" % (ms // 60000, ms // 1000 % 60))
        else:
            labels.append("%dh %dm" % (ms // 3600000, ms // 60000 % 60))
    return labels


def check_zoomed(driver, loaded, start, end):
    """The first timeline after a zoom to start..end (percent), against its state at load."""
    what = "at %s..%s" % (start, end)
    # The labels are cut again once the picture has been told its new width.
    driver.wait_for("""
        var picture = document.querySelector('object[data="performance/thread-1.svg"]');
        var g = picture.contentDocument.querySelectorAll("#frames > g")[%d];
        return g.querySelector("text").textContent !== %s;""" % (loaded["frame"],
                                                                json.dumps(loaded["label"])),
                    "the cut label to be fitted again " + what, limit=10)
    now = driver.run("return (function () {%s}).apply(null, arguments);" % TIMELINE_FACTS,
                     loaded["frame"])
    span = (end - start) / 100
    # The timelines stretch horizontally only: nothing gets taller, a frame gets wider by the zoom.
    if now["pictureHeight"] != loaded["pictureHeight"]:
        fail("the timeline's height %s %s, %s at load" % (now["pictureHeight"], what,
                                                           loaded["pictureHeight"]))
    if abs(now["frameBox"][2] - loaded["frameBox"][2]) > 0.01 or \
            abs(now["root"][2] - loaded["root"][2]) > 0.01:
        fail("a frame's height changed %s: %s, %s at load" % (what, now, loaded))
    growth = now["frameBox"][1] / loaded["frameBox"][1]
    if abs(growth * span - 1) > 0.01:
        fail("a frame is %.3f times as wide %s, expected %.3f" % (growth, what, 1 / span))
    # The label that was cut shows more of its text.
    cut = loaded["label"][:-2]
    if not now["label"].startswith(cut) or len(now["label"]) <= len(loaded["label"]):
        fail("the label %r shows %r %s" % (loaded["label"], now["label"], what))
    # The axis labels the part of the job in view, and its ends are where the timeline shows
    # those moments: the root frame (the whole job) lines up with the axis stretched by the zoom.
    total = job_ms(loaded["axisLabels"][-1])
    if now["axisLabels"] != axis_labels(total, start, end):
        fail("the axis shows %s %s, expected %s" % (now["axisLabels"], what,
                                                     axis_labels(total, start, end)))
    axis_left, axis_width = now["axisBox"]
    root_left, root_width = now["root"][:2]
    if abs(root_left - (axis_left - start / 100 / span * axis_width)) > 1.5 or \
            abs(root_width - axis_width / span) > 1.5:
        fail("the timeline (%s, %s wide) does not line up with the axis (%s, %s wide) %s"
             % (root_left, root_width, axis_left, axis_width, what))
    # The headings stay where they were.
    if any(abs(a - b) > 1 for a, b in zip(now["headings"], loaded["headings"])):
        fail("the headings moved %s: %s, %s at load" % (what, now["headings"],
                                                         loaded["headings"]))


def check_slider(driver):
    loaded = driver.run("return (function () {%s}).apply(null, arguments);" % TIMELINE_FACTS, -1)
    if loaded["frame"] < 0:
        fail("the first timeline has no frame with a cut label at load")
    if loaded["axisLabels"] != axis_labels(job_ms(loaded["axisLabels"][-1]), 0, 100):
        fail("the axis at load shows %s" % loaded["axisLabels"])

    # Drag the left handle, as a user would. Scrolling it into view moves everything: the
    # headings' places at load are taken once it is in view.
    driver.run("""
        document.querySelector("#timelineSlider .slider-handle").scrollIntoView(
            {block: "center"});""")
    loaded["headings"] = driver.run("""
        return Array.from(document.getElementsByClassName("timeline-headline")).map(
            function (h) { return h.getBoundingClientRect().left; });""")
    start, end = drag_left_handle(driver)
    check_zoomed(driver, loaded, start, end)

    # A known range through the framework's own event: 20..60 shows 40 % of the job.
    driver.run("""
        document.getElementById("timelineStartPercentage").value = "20";
        document.getElementById("timelineEndPercentage").value = "60";
        jQuery("#timelineSlider").trigger("moved.zf.slider");""")
    check_zoomed(driver, loaded, 20.0, 60.0)

    # Back to the whole job: the axis shows its labels as written.
    driver.run("""
        document.getElementById("timelineStartPercentage").value = "0";
        document.getElementById("timelineEndPercentage").value = "100";
        jQuery("#timelineSlider").trigger("moved.zf.slider");""")
    driver.wait_for("""
        var axis = document.querySelector('object[data="performance/timeline_axis.svg"]');
        return Array.from(axis.contentDocument.querySelectorAll("text")).map(
            function (t) { return t.textContent.trim(); }).join() === %s;"""
                    % json.dumps(",".join(loaded["axisLabels"])),
                    "the axis to show the whole job again", limit=10)


def check_flame_graph_alone(driver, directory):
    """A flame graph opened on its own: a click on a frame whose label is cut widens it to the
    whole picture with its whole label, and a search covers exactly its share."""
    driver.open("file://" + os.path.join(directory, "peak-memory.svg"))
    driver.wait_for('return document.readyState === "complete" && typeof search === "function";',
                    "peak-memory.svg to load on its own")
    picked = driver.run(r"""
        var groups = Array.from(document.querySelectorAll("#frames > g"));
        function name(g) { return g.querySelector("title").textContent.replace(/ \([^()]*\)$/, ""); }
        for (var i = 1; i < groups.length; i++) {
            var g = groups[i];
            var same = groups.filter(function (h) { return name(h) === name(g); }).length;
            if (/\.\.$/.test(g.querySelector("text").textContent) && same === 1) {
                var r = g.querySelector("rect").getBoundingClientRect();
                return {index: i, name: name(g), tooltip: g.querySelector("title").textContent,
                        x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
            }
        }
        return null;""")
    if picked is None:
        fail("peak-memory.svg has no frame with a cut label and a name of its own")
    driver.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                     "actions": [
                         {"type": "pointerMove", "x": picked["x"], "y": picked["y"],
                          "origin": "viewport"},
                         {"type": "pointerDown", "button": 0},
                         {"type": "pointerUp", "button": 0}]}])
    driver.wait_for("""
        var groups = document.querySelectorAll("#frames > g");
        var whole = groups[0].querySelector("rect").getBoundingClientRect();
        var zoomed = groups[%d].querySelector("rect").getBoundingClientRect();
        return Math.abs(zoomed.left - whole.left) < 0.5 && Math.abs(zoomed.width - whole.width) < 0.5;
        """ % picked["index"], "the clicked frame to fill the picture", limit=10)
    label = driver.run("""
        return document.querySelectorAll("#frames > g")[%d].querySelector("text").textContent;"""
                       % picked["index"])
    if label != picked["name"]:
        fail("the zoomed frame's label is %r, its name %r" % (label, picked["name"]))
    share = driver.run(r"""
        return search("^" + arguments[0].replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");""",
                       picked["name"])
    expected = float(picked["tooltip"].rsplit(", ", 1)[1].rstrip("%)"))
    if share is None or abs(share - expected) > 0.01:
        fail("a search for %r covers %s %%, its frame %s" % (picked["name"], share,
                                                             picked["tooltip"]))


# What a reader has of the timelines in the window, in page pixels: the part of the timelines in
# sight, the time axis's labels that are shown, the first timeline's frames of its top rows (the
# part of each in sight and its label) and its search button.
READABLE_FACTS = r"""
    var axis = document.querySelector('object[data="performance/timeline_axis.svg"]');
    var picture = document.querySelector('object[data="performance/thread-1.svg"]');
    var clip = document.getElementById("timelineView").parentNode.getBoundingClientRect();
    var left = Math.max(clip.left, 0);
    var right = Math.min(clip.right, document.documentElement.clientWidth);
    function onPage(object, element) {
        var outer = object.getBoundingClientRect(), inner = element.getBoundingClientRect();
        return [outer.left + inner.left, outer.left + inner.right];
    }
    var labels = [];
    axis.contentDocument.querySelectorAll("text").forEach(function (t) {
        if (getComputedStyle(t).visibility !== "hidden") {
            labels.push([t.textContent.trim()].concat(onPage(axis, t)));
        }
    });
    var groups = picture.contentDocument.querySelectorAll("#frames > g");
    var rootRect = groups[0].querySelector("rect");
    var top = parseFloat(rootRect.getAttribute("y"));
    var row = parseFloat(rootRect.getAttribute("height")) + 1;
    var rows = [];
    groups.forEach(function (g) {
        var r = g.querySelector("rect"), t = g.querySelector("text");
        var depth = Math.round((parseFloat(r.getAttribute("y")) - top) / row);
        if (depth > 3) return;
        var box = onPage(picture, r);
        var seen = [Math.max(box[0], left), Math.min(box[1], right)];
        if (seen[1] - seen[0] < 1) return;
        rows.push({
            name: g.querySelector("title").textContent,
            depth: depth,
            seen: seen,
            label: t && t.textContent !== "" ? [t.textContent].concat(onPage(picture, t)) : null,
        });
    });
    var search = picture.contentDocument.getElementById("search");
    return {sight: [left, right], axis: labels, rows: rows,
            search: [search.textContent].concat(onPage(picture, search))};"""


def readable_problems(facts):
    """What a reader would miss: axis labels that run into each other or leave the window, a
    frame of the top rows with room for a label but none in sight, a search button out of
    reach."""
    problems = []
    left, right = facts["sight"]
    labels = sorted(facts["axis"], key=lambda label: label[1])
    if len(labels) < 2:
        problems.append("fewer than two axis labels shown: %s" % labels)
    for before, after in zip(labels, labels[1:]):
        if after[1] < before[2] + 2:
            problems.append("axis labels %r and %r overlap: %s, %s" % (before[0], after[0],
                                                                      before[1:], after[1:]))
    for label in labels:
        if label[1] < left - 10 - 1 or label[2] > right + 10 + 1:
            problems.append("axis label %r at %s is outside the window %s"
                            % (label[0], label[1:], facts["sight"]))
    for frame in facts["rows"]:
        start, end = frame["seen"]
        # Room for several characters of 16px monospace.
        if end - start < 100:
            continue
        label = frame["label"]
        if label is None:
            problems.append("no label on %r, %.0f px of it in sight" % (frame["name"], end - start))
        elif label[1] < start - 1 or label[2] > end + 1:
            problems.append("the label %r of %r is at %s, outside the part in sight %s"
                            % (label[0], frame["name"], label[1:], frame["seen"]))
    search = facts["search"]
    if search[0] != "Search" or search[1] < left - 1 or search[2] > right + 1:
        problems.append("the search button %s is out of reach (in sight: %s)"
                        % (search, facts["sight"]))
    return problems


def check_readable(driver, what):
    """Waits (the pictures relabel themselves after a zoom) until nothing is missed; fails with
    what is missed otherwise."""
    deadline = time.monotonic() + 10
    while True:
        facts = driver.run("return (function () {%s})();" % READABLE_FACTS)
        problems = readable_problems(facts)
        if not problems:
            return
        if time.monotonic() > deadline:
            fail("%s:\n%s" % (what, "\n".join(problems)))
        time.sleep(0.2)


def zoom_to(driver, start, end):
    driver.run("""
        document.getElementById("timelineStartPercentage").value = arguments[0];
        document.getElementById("timelineEndPercentage").value = arguments[1];
        jQuery("#timelineSlider").trigger("moved.zf.slider");""", str(start), str(end))


def check_window_sizes(driver, directory):
    """At a narrow and a wide window, as loaded and zoomed in (by the slider and then far in, to a
    part of one slot), the axis labels do not run into each other, the top rows of a timeline
    are labelled in sight and its search button is in reach."""
    for width in (800, 1400):
        driver.resize(width, 1000)
        driver.open("file://" + os.path.join(directory, "index.html"))
        driver.wait_for('return document.readyState === "complete";', "the page to load")
        driver.run("""
            document.querySelectorAll("details").forEach(function (d) { d.open = true; });""")
        wait_for_pictures(driver)
        check_readable(driver, "at %d px, as loaded" % width)
        drag_left_handle(driver)
        check_readable(driver, "at %d px, zoomed by the slider" % width)
        zoom_to(driver, 45, 47)
        check_readable(driver, "at %d px, zoomed to 45..47 %%" % width)
        shot = os.environ.get("QUORVEX_REPORT_SCREENSHOT")
        if shot:
            driver.screenshot("%s-%d.png" % (os.path.splitext(shot)[0], width))
        zoom_to(driver, 0, 100)
        check_readable(driver, "at %d px, zoomed back out" % width)
    driver.resize(1280, 1000)


MB = 1000 * 1000
# For the large report: no picture above 10 MB, all of it under 25 MB; and on a busy test machine
# (the limits are several times what it takes there) its page with every picture loads within
# half a minute, one picture within ten seconds and a search takes at most two. A reversed graph
# of the size these pictures had before took minutes to open.
LARGEST_PICTURE = 10 * MB
WHOLE_REPORT = 25 * MB
PAGE_SECONDS = 30
PICTURE_SECONDS = 10
SEARCH_SECONDS = 2


def leaf_shares(profile):
    """Each innermost function's share of the samples in a folded profile, in percent."""
    counts = {}
    total = 0
    with open(profile, encoding="utf-8") as lines:
        for line in lines:
            stack, count = line.rstrip("\n").rsplit(" ", 1)
            frames = stack.split(";")
            leaf = frames[-2] if len(frames) > 1 else frames[-1]
            counts[leaf] = counts.get(leaf, 0) + int(count)
            total += int(count)
    return {leaf: 100.0 * count / total for leaf, count in counts.items()}


def open_with_every_picture(driver, directory, what):
    """Opens the report's page and waits for every picture, those of the closed blocks too (as a
    reader opens them); returns the seconds that took."""
    started = time.monotonic()
    driver.open("file://" + os.path.join(directory, "index.html"))
    driver.wait_for('return document.readyState === "complete";', what + " to load",
                    PAGE_SECONDS)
    driver.run("""
        document.querySelectorAll("details").forEach(function (d) { d.open = true; });""")
    wait_for_pictures(driver, PAGE_SECONDS)
    elapsed = time.monotonic() - started
    print("%s: the page and its pictures loaded in %.1f s" % (what, elapsed))
    return elapsed


def check_large_report(driver, directory):
    sizes = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            sizes[os.path.relpath(path, directory)] = os.path.getsize(path)
    pictures = {name: size for name, size in sizes.items() if name.endswith(".svg")}
    largest = max(pictures, key=pictures.get)
    total = sum(sizes.values())
    print("large report: largest picture %s, %d bytes; all files %d bytes"
          % (largest, pictures[largest], total))
    if pictures[largest] > LARGEST_PICTURE:
        fail("%s is %d bytes" % (largest, pictures[largest]))
    if total >= WHOLE_REPORT:
        fail("the report is %d bytes: %s" % (total, sizes))

    elapsed = open_with_every_picture(driver, directory, "large report")
    if elapsed > PAGE_SECONDS:
        fail("the large page took %.1f s to load its pictures" % elapsed)

    # The reversed runtime graph on its own: it opens, and a search for the function most time
    # was spent in shows that function's share of the profile.
    started = time.monotonic()
    driver.open("file://" + os.path.join(directory, "performance-reversed.svg"))
    driver.wait_for('return document.readyState === "complete" && typeof search === "function";',
                    "performance-reversed.svg to load", PICTURE_SECONDS)
    elapsed = time.monotonic() - started
    print("large report: performance-reversed.svg loaded in %.1f s" % elapsed)
    if elapsed > PICTURE_SECONDS:
        fail("performance-reversed.svg took %.1f s to load" % elapsed)
    shares = leaf_shares(os.path.join(directory, "performance.prof"))
    leaf = max(shares, key=shares.get)
    share, milliseconds = driver.run(r"""
        var started = performance.now();
        var share = search("^" + arguments[0].replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
        return [share, performance.now() - started];""", leaf)
    print("large report: a search took %.0f ms" % milliseconds)
    if milliseconds > SEARCH_SECONDS * 1000:
        fail("a search in performance-reversed.svg took %.0f ms" % milliseconds)
    if share is None or abs(share - shares[leaf]) > 0.05:
        fail("a search for %r covers %s %%, its share of the profile is %.2f %%"
             % (leaf, share, shares[leaf]))


OTHER_THREADS_TITLE = re.compile(r"^(\d+) other threads \(not drawn one by one\), summed$")


def check_many_threads(driver, directory):
    """The report of a thread-per-request job: the busiest threads' timelines, then one chart of
    the other threads under a heading that says how many they were, every picture loaded."""
    open_with_every_picture(driver, directory, "many-threads report")
    facts = driver.run("""
        var view = document.getElementById("timelineView");
        var timelines = view.querySelectorAll('object[data^="performance/thread-"]');
        var headings = Array.from(view.querySelectorAll("h5")).map(function (h) {
            return h.textContent; });
        var chart = view.querySelector('img[src^="performance/other-threads-"]');
        var last = timelines[timelines.length - 1];
        return {
            timelines: timelines.length,
            headings: headings,
            chart: chart === null ? null : {
                src: chart.getAttribute("src"),
                width: chart.naturalWidth,
                shown: chart.getBoundingClientRect().width,
                heading: chart.parentElement.previousElementSibling.textContent,
                afterTimelines: last.compareDocumentPosition(chart) ===
                    Node.DOCUMENT_POSITION_FOLLOWING,
            },
        };""")
    if facts["timelines"] != DRAWN_THREADS:
        fail("the many-threads page draws %d thread timelines, expected %d"
             % (facts["timelines"], DRAWN_THREADS))
    chart = facts["chart"]
    if chart is None:
        fail("the many-threads page has no chart of the other threads: %s" % facts["headings"][-5:])
    match = OTHER_THREADS_TITLE.match(chart["heading"])
    if not match or int(match.group(1)) != MANY_THREADS - DRAWN_THREADS:
        fail("the other threads' heading is %r, expected %d other threads"
             % (chart["heading"], MANY_THREADS - DRAWN_THREADS))
    if chart["width"] <= 0 or chart["shown"] < 300 or not chart["afterTimelines"]:
        fail("the other threads' chart is not shown after the timelines: %s" % chart)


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
        large = os.path.join(work, "large")
        written = subprocess.run([SAMPLE_PROGRAM, LARGE_REPORT_TEST], env=dict(os.environ,
                                                           QUORVEX_LARGE_REPORT_DIR=large),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        # It fails when the report's files are too large, which is judged again below (after
        # what the page shows of the small report): only a report not written at all ends here.
        if not os.path.exists(os.path.join(large, "index.html")):
            fail("the large report test failed:\n" + written.stdout.decode(errors="replace"))
        check_files(large)
        many = os.path.join(work, "many-threads")
        written = subprocess.run([SAMPLE_PROGRAM, MANY_THREADS_REPORT_TEST],
                                 env=dict(os.environ, QUORVEX_MANY_THREADS_REPORT_DIR=many),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if written.returncode != 0:
            fail("the many-threads report test failed:\n" + written.stdout.decode(errors="replace"))
        check_files(many)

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
            check_window_sizes(driver, directory)
            check_console(driver)
            shot = os.environ.get("QUORVEX_REPORT_SCREENSHOT")
            if shot:
                driver.screenshot(shot)
            check_flame_graph_alone(driver, directory)
            check_console(driver)
            check_large_report(driver, large)
            check_console(driver)
            check_many_threads(driver, many)
            check_console(driver)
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
