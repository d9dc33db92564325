/*
 * Parses a frame-attribute text, one line per frame label: the label, a tab, then tab-separated
 * name=value pairs, where only class and style are accepted. Each line is first read into its own
 * FrameAttributes and then merged into the map under its label, so a repeated label gains classes
 * and the last style given wins. The first malformed line stops parsing with an error that gives
 * its line number.
 */
#include <string>
#include <string_view>

#include "flamegraph/render_options.h"

namespace quorvex::flamegraph::render {

namespace {

// Removes one pair of surrounding double quotes; a single `"` has size 1 and is kept as it is.
std::string_view strip_quotes(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

Result<FrameAttributeMap> parse_frame_attributes(std::string_view text) {
    FrameAttributeMap map;
    size_t line_number = 0;
    while (!text.empty()) {
        // Counted before blank lines are skipped, so an error gives the line's position in the
        // whole text.
        ++line_number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        size_t tab = line.find('\t');
        // tab == 0 rejects an empty label.
        if (tab == std::string_view::npos || tab == 0) {
            return make_error(
                "Invalid frame attribute on line {}: expected a label, a tab and name=value",
                line_number);
        }
        std::string_view label = line.substr(0, tab);
        FrameAttributes parsed;
        std::optional<std::string> style;
        std::string_view rest = line.substr(tab + 1);
        while (true) {
            size_t next = rest.find('\t');
            std::string_view pair = rest.substr(0, next);
            size_t eq = pair.find('=');
            // An empty pair, such as one after a trailing tab, also fails here.
            if (eq == std::string_view::npos || eq == 0) {
                return make_error(
                    "Invalid frame attribute on line {}: expected name=value, found \"{}\"",
                    line_number, pair);
            }
            std::string_view name = pair.substr(0, eq);
            std::string_view value = strip_quotes(pair.substr(eq + 1));
            if (name == "class") {
                // Several class pairs join with single spaces, and an empty value adds nothing:
                // class=a, class="", class=b gives "a b".
                if (!parsed.class_name.empty() && !value.empty()) parsed.class_name += ' ';
                parsed.class_name += value;
            } else if (name == "style") {
                style = std::string(value);
            } else {
                return make_error("Invalid frame attribute on line {}: unknown attribute \"{}\"",
                                  line_number, name);
            }
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }

        // try_emplace keeps an existing entry for a repeated label, so its classes are extended
        // and its style is replaced only when this line sets one.
        auto [it, inserted] = map.try_emplace(std::string(label));
        FrameAttributes& target = it->second;
        if (!parsed.class_name.empty()) {
            if (!target.class_name.empty()) target.class_name += ' ';
            target.class_name += parsed.class_name;
        }
        if (style) target.style = std::move(*style);
    }
    return map;
}

}  // namespace quorvex::flamegraph::render
