#pragma once

#include <string>
#include <string_view>

namespace quorvex::util {

// Escapes text for HTML and XML, in element content and in quoted attribute values alike:
// < > & " ' become &lt; &gt; &amp; &quot; &#x27;. Every other byte passes unchanged.
std::string escape_markup(std::string_view text);

}  // namespace quorvex::util
