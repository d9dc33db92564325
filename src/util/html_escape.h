#pragma once

#include <string>
#include <string_view>

namespace quorvex::util {

// Appends text escaped for HTML and XML (the report page and its SVG pictures), in element
// content and in quoted attribute values alike: < > & " ' become &lt; &gt; &amp; &quot; &#x27;
// (a character reference, which every HTML and XML reader knows); tab and line ends become
// character references, so that attribute values keep them; bytes that are not well-formed UTF-8
// and characters that XML 1.0 cannot carry (other control characters, U+FFFE, U+FFFF) become
// U+FFFD. Every other character passes unchanged.
void append_escaped_markup(std::string& out, std::string_view text);

// The same, as a new string.
std::string escape_markup(std::string_view text);

}  // namespace quorvex::util
