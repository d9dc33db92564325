#include "flamegraph/render_script.h"

namespace quorvex::flamegraph::render {

// Plain ES5 so that any browser that shows SVG runs it. The frames never change their original
// geometry: each item keeps the x, width (both in percent of the frames' area) and depth read
// from its <rect> at load time, and every view (zoomed or not) is computed from those. The
// picture is as wide as it is shown: the frames' area follows the picture's width, and the labels
// are cut again whenever that width changes.
//
// A page may show the picture stretched wider than its window and shifted, so that only a part
// of it is in sight (the report page zooms its timelines so). It tells the picture which part
// with a message {quorvexTimelineRange: [start, end]}, in percent of the frames' area; the labels
// are then put and cut in that part, and the texts one reads and clicks (title, details, search)
// are kept inside it.
const std::string_view kScript = R"JS(
var frames, details, unzoombtn, searchbtn, matchedtext, titletext;
var items = [];
var searching = null;
// Pixels per percent of the frames' area, as last laid out.
var pxpp = 0;
var relayout_pending = false;
// The part of the frames' area in sight, in percent.
var view0 = 0, view1 = 100;

function init(evt) {
    frames = document.getElementById("frames");
    details = document.getElementById("details");
    unzoombtn = document.getElementById("unzoom");
    searchbtn = document.getElementById("search");
    matchedtext = document.getElementById("matched");
    titletext = document.getElementById("title");
    var nodes = frames.childNodes;
    for (var i = 0; i < nodes.length; i++) {
        var g = nodes[i];
        if (g.nodeType !== 1 || g.tagName !== "g") continue;
        var r = g.getElementsByTagName("rect")[0];
        var t = g.getElementsByTagName("text")[0] || null;
        var info = g.getElementsByTagName("title")[0].textContent;
        var x = parseFloat(r.getAttribute("x"));        // percent
        var w = parseFloat(r.getAttribute("width"));    // percent
        var y = parseFloat(r.getAttribute("y"));
        var d = inverted ? Math.round((y - ypad1) / fh) : Math.round((H - ypad2 - fh - y) / fh);
        var m = /^([\s\S]*) \([^()]*\)$/.exec(info);
        g.qvindex = items.length;
        items.push({g: g, r: r, t: t, x: x, w: w, d: d, cx: x, cw: w, lx: x,
                    name: m ? m[1] : info, info: info, shown: true});
    }
    frames.addEventListener("mouseover", function (e) {
        var it = item_of(e.target);
        if (it) details.textContent = nametype + " " + it.info;
    });
    frames.addEventListener("mouseout", function (e) {
        if (item_of(e.target)) details.textContent = " ";
    });
    frames.addEventListener("click", function (e) {
        var it = item_of(e.target);
        if (it) zoom(it.g);
    });
    unzoombtn.addEventListener("click", function () { unzoom(); });
    searchbtn.addEventListener("click", function () {
        if (searching !== null) reset_search(); else search_prompt();
    });
    window.addEventListener("keydown", function (e) {
        if ((e.ctrlKey || e.metaKey) && (e.key === "f" || e.key === "F" || e.keyCode === 70)) {
            e.preventDefault();
            search_prompt();
        } else if (e.key === "Escape" || e.keyCode === 27) {
            reset_search();
        }
    });
    window.addEventListener("resize", function () {
        if (relayout_pending) return;
        relayout_pending = true;
        var later = window.requestAnimationFrame || function (f) { setTimeout(f, 16); };
        later(function () { relayout_pending = false; relayout(); });
    });
    window.addEventListener("message", function (e) {
        var range = e.data && e.data.quorvexTimelineRange;
        if (!range || typeof range.length !== "number" || range.length !== 2) return;
        var start = Number(range[0]), end = Number(range[1]);
        if (!(start >= 0 && start < end && end <= 100)) return;
        view0 = start;
        view1 = end;
        place_texts();
        fit_all();
    });
    relayout();
}

// The texts outside the frames, within the part in sight: the title over its middle, the
// details line and the zoom button at its left, the search button and its result at its right.
function place_texts() {
    if (!(pxpp > 0)) return;
    var left = xpad + view0 * pxpp, right = xpad + view1 * pxpp;
    details.setAttribute("x", left.toFixed(2));
    unzoombtn.setAttribute("x", left.toFixed(2));
    if (titletext) titletext.setAttribute("x", ((left + right) / 2).toFixed(2));
    var sub = document.getElementById("subtitle");
    if (sub) sub.setAttribute("x", ((left + right) / 2).toFixed(2));
    searchbtn.setAttribute("x", (right + xpad).toFixed(2));
    matchedtext.setAttribute("x", (right + xpad).toFixed(2));
}

// Fits the frames' area between the side margins of the picture's current width, then the
// labels to the frames' new widths. Nothing to do while the picture is not shown.
function relayout() {
    var shown = document.documentElement.getBoundingClientRect().width || window.innerWidth;
    if (!(shown > 0)) return;
    var area = Math.max(shown - 2 * xpad, 1);
    if (Math.abs(area / 100 - pxpp) < 1e-9) return;
    frames.setAttribute("width", area.toFixed(2));
    pxpp = area / 100;
    place_texts();
    fit_all();
}

function item_of(node) {
    while (node && node !== frames) {
        if (node.qvindex !== undefined) return items[node.qvindex];
        node = node.parentNode;
    }
    return null;
}

function chars(s) { return s.match(/[\s\S]/gu) || []; }

// The part of a frame in sight, in percent of the frames' area: [from, to], empty when to <= from.
function seen(it) {
    return [Math.max(it.cx, view0), Math.min(it.cx + it.cw, view1)];
}

// The label of a frame: as much of its name as fits the part of it in sight.
function label_for(it, limit) {
    var s = seen(it);
    var room = (s[1] - s[0]) * pxpp - 6;
    var n = Math.floor(room / (fs * fw));
    if (limit !== undefined && limit < n) n = limit;
    if (n < 3) return "";
    var cs = chars(it.name);
    if (cs.length <= n) return it.name;
    return cs.slice(0, n - 2).join("") + "..";
}

// The frame's label element, made when it first gets a label.
function text_of(it) {
    if (it.t === null) {
        var t = document.createElementNS("http://www.w3.org/2000/svg", "text");
        t.setAttribute("x", it.lx.toFixed(4) + "%");
        t.setAttribute("dx", "3");
        var y = parseFloat(it.r.getAttribute("y"));
        t.setAttribute("y", (y + (fh - 1) / 2 + fs / 3).toFixed(2));
        it.g.appendChild(t);
        it.t = t;
    }
    return it.t;
}

// Labels are first cut from the estimated character width, then measured in one batch and cut
// further where the real font is wider than estimated, so that no label leaves its frame. A label
// starts where the part of its frame in sight does.
function fit_all() {
    var pending = [];
    for (var i = 0; i < items.length; i++) {
        var it = items[i];
        if (!it.shown) continue;
        var s = label_for(it);
        if (s === "") {
            if (it.t !== null && it.t.textContent !== "") it.t.textContent = "";
            continue;
        }
        var t = text_of(it);
        if (t.textContent !== s) t.textContent = s;
        var lx = Math.max(it.cx, view0);
        if (lx !== it.lx) {
            it.lx = lx;
            t.setAttribute("x", lx.toFixed(4) + "%");
        }
        pending.push(it);
    }
    for (var round = 0; round < 6 && pending.length > 0; round++) {
        var lengths = [];
        for (var j = 0; j < pending.length; j++) lengths.push(pending[j].t.getComputedTextLength());
        var again = [];
        for (var k = 0; k < pending.length; k++) {
            var p = pending[k];
            var sk = seen(p);
            var room = (sk[1] - sk[0]) * pxpp - 6;
            if (lengths[k] <= room) continue;
            var count = chars(p.t.textContent).length;
            var n = Math.min(count - 1, Math.floor(count * room / lengths[k]));
            var label = label_for(p, n);
            p.t.textContent = label;
            if (label !== "") again.push(p);
        }
        pending = again;
    }
}

function place(it, x, w) {
    it.cx = x;
    it.cw = w;
    it.r.setAttribute("x", x.toFixed(4) + "%");
    it.r.setAttribute("width", w.toFixed(4) + "%");
    it.lx = x;
    if (it.t !== null) it.t.setAttribute("x", x.toFixed(4) + "%");
}

function show(it, visible) {
    it.shown = visible;
    it.g.style.display = visible ? "" : "none";
}

function zoom(obj) {
    var z = items[obj.qvindex];
    if (!z) return;
    var scale = 100 / z.w;
    var eps = 0.0002;
    for (var i = 0; i < items.length; i++) {
        var it = items[i];
        if (it.d < z.d && it.x <= z.x + eps && it.x + it.w >= z.x + z.w - eps) {
            show(it, true);
            place(it, 0, 100);
            it.g.classList.add("parent");
        } else if (it.d >= z.d && it.x >= z.x - eps && it.x + it.w <= z.x + z.w + eps) {
            show(it, true);
            place(it, (it.x - z.x) * scale, it.w * scale);
            it.g.classList.remove("parent");
        } else {
            show(it, false);
        }
    }
    unzoombtn.classList.remove("hide");
    fit_all();
}

function unzoom() {
    for (var i = 0; i < items.length; i++) {
        var it = items[i];
        show(it, true);
        place(it, it.x, it.w);
        it.g.classList.remove("parent");
    }
    unzoombtn.classList.add("hide");
    fit_all();
}

function search_prompt() {
    var term = prompt("Search for (regular expression):", searching !== null ? searching.source : "");
    if (term !== null && term !== "") search(term);
}

// Highlights every frame whose text matches and returns the share of the total that the
// matches cover, in percent; nested matches are counted once.
function search(term) {
    var re;
    try {
        re = new RegExp(term);
    } catch (err) {
        matchedtext.textContent = "Invalid search: " + term;
        return null;
    }
    searching = re;
    var spans = [];
    for (var i = 0; i < items.length; i++) {
        var it = items[i];
        if (re.test(it.name)) {
            it.r.style.fill = searchcolor;
            spans.push([it.x, it.x + it.w]);
        } else {
            it.r.style.fill = "";
        }
    }
    spans.sort(function (a, b) { return a[0] - b[0]; });
    var covered = 0, end = -Infinity;
    for (var j = 0; j < spans.length; j++) {
        var s = Math.max(spans[j][0], end);
        if (spans[j][1] > s) covered += spans[j][1] - s;
        if (spans[j][1] > end) end = spans[j][1];
    }
    var share = Math.min(100, covered);
    matchedtext.textContent = "Matched: " + share.toFixed(2) + "%";
    searchbtn.textContent = "Reset Search";
    return share;
}

function reset_search() {
    searching = null;
    for (var i = 0; i < items.length; i++) items[i].r.style.fill = "";
    matchedtext.textContent = " ";
    searchbtn.textContent = "Search";
}
)JS";

}  // namespace quorvex::flamegraph::render
