#pragma once

// The names under which a notebook shell shows the files of its cells, asked through the
// interpreter: the display-name source of the function-location tables.

#include <string>
#include <string_view>
#include <unordered_set>

#include "util/hashmap.h"

namespace quorvex::python {

// Asks the notebook shell, if the program runs in one, for the display name of each file in the
// set `files`; run with `__main__`'s globals and a fresh dictionary as locals.
inline constexpr std::string_view JUPYTER_DISPLAY_NAMES_SNIPPET =
    "\n"
    "result = {}\n"
    "try:\n"
    "    ishell = get_ipython()\n"
    "except NameError:\n"
    "    # Not in Jupyter\n"
    "    ishell = None\n"
    "if ishell is not None:\n"
    "    for filename in files:\n"
    "        updated = ishell.compile.format_code_name(filename)\n"
    "        if updated is not None:\n"
    "            result[filename] = \" \".join(map(str, updated))\n";

// The display names of those `files` that the notebook shell names, if the program runs in one
// (taking the interpreter lock); empty without an interpreter. Never fails: a failure of the
// shell query is logged as "=quorvex=: <Python error>" and gives no names.
util::HashMap<std::string, std::string> notebook_display_names(
    const std::unordered_set<std::string_view>& files);

}  // namespace quorvex::python
