/*
 * Turns a whole document into a tree of Node values, or reports the first reason it is not
 * well-formed, and asks Python's XML parser the same question. The free parse() wraps a Parser,
 * which walks a string_view with one cursor i_. It skips the prolog, reads the single root element
 * recursively, and then checks that only blanks, comments and processing instructions follow.
 * Every check throws its reason through fail(), and Parser::parse turns that into an error with
 * the cursor offset. The viewed text must outlive the Parser, while the returned tree holds its
 * own strings.
 */
#pragma once

// A small strict XML reader for the renderer's tests: enough of XML 1.0 to check that a picture
// is well-formed (matching tags, quoted unique attributes, known entity references, no markup
// characters where they are not allowed, one root) and to look at its elements. Plus a second
// opinion from the Python standard library's XML parser.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace svgdom {

struct Node {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<Node>> children;
    std::string text;  // character data directly inside, entities decoded, CDATA included
    // Points at the element whose children vector owns this node; null for the root.
    Node* parent = nullptr;

    // Linear search in document order that returns the first match; a tree built by Parser has no
    // duplicate keys.
    const std::string* attr(std::string_view name) const {
        for (const auto& [key, value] : attributes) {
            if (key == name) return &value;
        }
        return nullptr;
    }
    // With the default fallback, an absent attribute reads as empty, the same as one written as
    // empty.
    std::string attr_or(std::string_view name, std::string fallback = {}) const {
        const std::string* value = attr(name);
        return value ? *value : fallback;
    }
    // An absent attribute becomes "nan", which std::stod reads as NaN. A present value is read
    // only up to its leading number, so "50%" gives 50, and a non-numeric value makes std::stod
    // throw.
    double number(std::string_view name) const { return std::stod(attr_or(name, "nan")); }
    // Looks only at direct children and returns the first with that tag.
    const Node* child(std::string_view name) const {
        for (const auto& c : children) {
            if (c->tag == name) return c.get();
        }
        return nullptr;
    }
    // Searches depth first, this node before its children, so the first element in document order
    // carrying that id wins.
    const Node* find_id(std::string_view id) const {
        const std::string* mine = attr("id");
        if (mine && *mine == id) return this;
        for (const auto& c : children) {
            if (const Node* found = c->find_id(id)) return found;
        }
        return nullptr;
    }
};

class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Catches only the std::string thrown by fail(). On failure, error receives the reason plus
    // the cursor offset and the result is null.
    std::unique_ptr<Node> parse(std::string& error) {
        try {
            // Blanks, an XML declaration and comments may come before the root.
            skip_misc();
            if (!starts("<")) fail("no root element");
            auto root = element(nullptr);
            skip_misc();
            // A second root element fails here, because skip_misc stops at it.
            if (i_ != s_.size()) fail("content after the root element");
            return root;
        } catch (const std::string& e) {
            error = e + " at offset " + std::to_string(i_);
            return nullptr;
        }
    }

  private:
    // Parser::parse is the only catch, so any failure unwinds the whole recursive descent at once.
    [[noreturn]] void fail(const std::string& why) { throw why; }
    // substr clamps at the end of the text, so a tail shorter than p simply compares unequal.
    bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
    void expect(std::string_view p) {
        if (!starts(p)) fail("expected '" + std::string(p) + "'");
        i_ += p.size();
    }
    void skip_blank() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    // Moves the cursor just past the first end marker; whatever lies between is not checked.
    void skip_to(std::string_view end) {
        size_t found = s_.find(end, i_);
        if (found == std::string_view::npos) fail("unterminated construct");
        i_ = found + end.size();
    }
    void skip_misc() {
        while (true) {
            skip_blank();
            if (starts("<?")) {
                skip_to("?>");
            } else if (starts("<!--")) {
                skip_to("-->");
            } else {
                return;
            }
        }
    }
    // Takes letters, digits, '_', ':', '-', '.' and every byte from 0x80 up, so UTF-8 names pass
    // without decoding. The first character gets no special rule.
    std::string name() {
        size_t start = i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                      c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
            if (!ok) break;
            ++i_;
        }
        if (i_ == start) fail("expected a name");
        return std::string(s_.substr(start, i_ - start));
    }
    // Expects the cursor on '&' and the ';' within 12 characters. It decodes the five predefined
    // entities and decimal or hex character references into out as UTF-8; for example "&#x41;"
    // gives ref "#x41", cp 0x41 and the byte 'A'.
    void entity(std::string& out) {
        size_t end = s_.find(';', i_);
        if (end == std::string_view::npos || end - i_ > 12) fail("bad entity reference");
        std::string_view ref = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        if (ref == "amp")
            out += '&';
        else if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (!ref.empty() && ref[0] == '#') {
            unsigned long cp = ref.size() > 1 && ref[1] == 'x'
                                   ? std::stoul(std::string(ref.substr(2)), nullptr, 16)
                                   : std::stoul(std::string(ref.substr(1)));
            // Tab, newline and carriage return are the only code points below 0x20 that XML lets a
            // reference name.
            if (cp < 0x20 && cp != 9 && cp != 10 && cp != 13)
                fail("character reference to a control character");
            append_utf8(out, static_cast<char32_t>(cp));
        } else {
            fail("unknown entity &" + std::string(ref) + ";");
        }
    }
    // Example: U+00E9 is below 0x800, so it becomes two bytes, 0xC0|0x03 = 0xC3 and 0x80|0x29 =
    // 0xA9.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Checks a single byte, so the bytes of a multi-byte UTF-8 sequence pass one by one without
    // being decoded.
    void check_char(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') fail("control character in text");
    }
    // Reads one element from its '<': the tag, attributes up to '>' or '/>', then content until
    // the matching end tag, recursing for each child element.
    std::unique_ptr<Node> element(Node* parent) {
        expect("<");
        auto node = std::make_unique<Node>();
        node->parent = parent;
        node->tag = name();
        while (true) {
            // Remembering the cursor lets the loop require at least one blank between the tag name
            // or the previous attribute and the next attribute.
            size_t before = i_;
            skip_blank();
            if (starts("/>")) {
                i_ += 2;
                return node;
            }
            if (starts(">")) {
                ++i_;
                break;
            }
            if (i_ == before) fail("expected blank before attribute");
            std::string key = name();
            if (node->attr(key)) fail("duplicate attribute " + key);
            skip_blank();
            expect("=");
            skip_blank();
            // Either quote may delimit the value, and the other kind may then appear inside it.
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail("unquoted attribute");
            char quote = s_[i_++];
            std::string value;
            while (true) {
                if (i_ >= s_.size()) fail("unterminated attribute");
                char c = s_[i_];
                if (c == quote) {
                    ++i_;
                    break;
                }
                if (c == '<') fail("'<' in attribute value");
                if (c == '&') {
                    entity(value);
                    continue;
                }
                check_char(c);
                value += c;
                ++i_;
            }
            node->attributes.emplace_back(std::move(key), std::move(value));
        }
        while (true) {
            if (i_ >= s_.size()) fail("unclosed element " + node->tag);
            // The end tag must repeat the start tag exactly, with optional blanks before '>'.
            if (starts("</")) {
                i_ += 2;
                std::string closing = name();
                if (closing != node->tag) fail("</" + closing + "> closes <" + node->tag + ">");
                skip_blank();
                expect(">");
                return node;
            }
            // CDATA content is appended as is, with no entity decoding and no character checks.
            if (starts("<![CDATA[")) {
                i_ += 9;
                size_t end = s_.find("]]>", i_);
                if (end == std::string_view::npos) fail("unterminated CDATA");
                node->text += s_.substr(i_, end - i_);
                i_ = end + 3;
            } else if (starts("<!--")) {
                skip_to("-->");
            } else if (starts("<?")) {
                skip_to("?>");
            } else if (starts("<")) {
                node->children.push_back(element(node.get()));
            } else if (s_[i_] == '&') {
                entity(node->text);
            } else {
                // A literal ']]>' may not appear in character data outside a CDATA section.
                if (starts("]]>")) fail("']]>' in text");
                check_char(s_[i_]);
                node->text += s_[i_++];
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

inline std::unique_ptr<Node> parse(std::string_view text, std::string& error) {
    return Parser(text).parse(error);
}

// Python's own parser (expat) as a second opinion. Returns an empty string when it accepts the
// document, else its complaint.
inline std::string python_xml_error(const std::string& document) {
    // mkstemp replaces the six X's in place, so path afterwards names the file it created.
    char path[] = "/tmp/quorvex-svg-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    {
        // The content goes through a separate stream on the same path, which is flushed and closed
        // at the end of this block before Python reads the file.
        std::ofstream out(path, std::ios::binary);
        out << document;
    }
    close(fd);
    // QUORVEX_TEST_PYTHON must be defined at build time as the interpreter command. The script
    // parses the file named as its first argument, prints any exception and exits with 1; stderr
    // is merged into the captured output.
    std::string command =
        std::string(QUORVEX_TEST_PYTHON) +
        " -c 'import sys, xml.dom.minidom\ntry:\n    xml.dom.minidom.parse(sys.argv[1])\n"
        "except Exception as e:\n    print(e); sys.exit(1)' " +
        path + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Any nonzero status from pclose counts as rejection. An empty output is replaced by the
    // status, so a failure never comes back as an empty string.
    int status = pclose(pipe);
    unlink(path);
    if (status != 0 && output.empty())
        output = "python exited with status " + std::to_string(status);
    return status == 0 ? std::string() : output;
}

}  // namespace svgdom
