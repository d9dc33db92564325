/*
 * Checks that errors wrapped with context read outermost first, and that an errno-based error
 * keeps its code and kind. A panic hook sees the message before the Panic is thrown.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/panic.h"

namespace quorvex {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) return make_error("value {} is not positive", value);
    return value;
}

Result<int> doubled(int value) {
    // On failure the macro returns from doubled with the error wrapped in this context; on success
    // it yields the value.
    int v = QUORVEX_TRY_CONTEXT(parse_positive(value), "Failed to double");
    return v * 2;
}

TEST(Error, ChainIsOutermostFirst) {
    auto r = doubled(-1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "Failed to double");
    EXPECT_EQ(r.error().chain(), "Failed to double: value -1 is not positive");
    EXPECT_EQ(doubled(4).value(), 8);
}

TEST(Error, FromErrnoKeepsTheCode) {
    Error e = Error::from_errno("Failed to open x", ENOENT);
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_NE(e.outermost().find("No such file or directory"), std::string::npos);
}

TEST(Panic, HookRunsBeforeTheThrowAndSeesTheMessage) {
    PanicHook previous = take_panic_hook();
    std::string seen;
    set_panic_hook([&](const PanicInfo& info) { seen = std::string(info.message); });
    EXPECT_THROW(panic("boom"), Panic);
    EXPECT_EQ(seen, "boom");
    // Puts the earlier hook back so later tests see it unchanged.
    set_panic_hook(previous);
}

}  // namespace
}  // namespace quorvex
