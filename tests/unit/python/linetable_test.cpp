/*
 * Tests Linetable, which maps an instruction index to a source line. It walks a table of byte
 * pairs, an unsigned offset step then a signed line step, starting from the function's first line.
 * The cases cover hand-built tables, saturating arithmetic and agreement with PyCode_Addr2Line on
 * compiled code. They also cover the wire encoding, including truncated input, and the formatted
 * debug text.
 */
#include "python/linetable.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/embedded_python.h"

namespace quorvex::python {
namespace {

using Bytes = std::vector<uint8_t>;

// In "two steps" lines start at 10: the pair (6,1) moves the offset to 6 and the line to 11, then
// (8,1) moves them to 14 and 12, so index 5 gives 10, 13 gives 11 and 9999 gives 12. The line byte
// is signed: 255 is -1 and 0x80 is -128, so 200 becomes 72.
TEST(Linetable, LineNumbersFollowTheTable) {
    struct Case {
        const char* what;
        Bytes table;
        int32_t first_line;
        std::vector<std::pair<int32_t, int32_t>> index_to_line;
    } cases[] = {
        {"two steps",
         {6, 1, 8, 1},
         10,
         {{0, 10}, {5, 10}, {6, 11}, {13, 11}, {14, 12}, {9999, 12}}},
        {"negative delta", {4, 255}, 20, {{0, 20}, {3, 20}, {4, 19}, {1000, 19}}},
        {"empty table", {}, 7, {{0, 7}, {100, 7}, {-1, 7}}},
        {"odd length ignores the last byte", {6, 1, 8}, 10, {{5, 10}, {6, 11}, {100, 11}}},
        {"single byte", {6}, 3, {{0, 3}, {50, 3}}},
        {"most negative delta", {0, 0x80}, 200, {{0, 72}}},
        // Line jumps larger than one byte are split into steps that do not advance the offset.
        {"split line jump", {0, 1, 4, 127, 0, 127, 0, 48}, 1, {{3, 2}, {4, 304}}},
        // Offset jumps larger than one byte are split the same way.
        {"split offset jump", {255, 0, 255, 0, 10, 3}, 1, {{519, 1}, {520, 4}}},
        {"index before the first step", {2, 1}, 5, {{-5, 5}}},
    };
    for (const auto& c : cases) {
        const Linetable linetable(c.table, c.first_line);
        for (auto [index, line] : c.index_to_line) {
            EXPECT_EQ(linetable.get_line_number(index), std::optional<int32_t>(line))
                << c.what << ", index " << index;
        }
    }
}

TEST(Linetable, ArithmeticSaturatesInsteadOfOverflowing) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    // A +1 step at INT32_MAX and a -1 step at INT32_MIN both leave the line at the limit.
    EXPECT_EQ(Linetable(Bytes{0, 1, 0, 1}, kMax).get_line_number(0), kMax);
    EXPECT_EQ(Linetable(Bytes{0, 0xFF}, kMin).get_line_number(0), kMin);
    // The offset stops at the largest index instead of wrapping to a negative one (which would
    // let the walk run past the index that it should stop at).
    Bytes far;
    // Nine million offset steps of 255 sum to 2,295,000,000, past INT32_MAX of 2,147,483,647, so
    // the offset saturates at INT32_MAX and the final (255,1) step puts the line change there.
    for (int i = 0; i < 9000000; ++i) far.insert(far.end(), {255, 0});
    far.insert(far.end(), {255, 1});
    const Linetable long_table(far, 1);
    EXPECT_EQ(long_table.get_line_number(kMax - 1), 1);
    EXPECT_EQ(long_table.get_line_number(kMax), 2);
}

// The interpreter's own answer (PyCode_Addr2Line) for every instruction of real code objects,
// including ones whose tables step backwards and jump by more than 127 lines.
TEST(Linetable, AgreesWithTheInterpreterOnRealCode) {
    testing::ensure_python();
    ASSERT_TRUE(testing::run_python(R"(
_linetable_src = '''
def backwards(a, b):
    x = (a
         +
         b)
    y = g(
        a,
        b,
    )
    return x if (
        a) else y

def loops(xs):
    total = 0
    for x in xs:
        if x:
            total += x
    while total > 10:
        total -= 1
    return total

def far(a):
    q = 1
''' + "\n" * 300 + '''
    return q
'''
_linetable_codes = [c for c in compile(_linetable_src, "m.py", "exec").co_consts
                    if hasattr(c, "co_lnotab")]
)"));
    PyObject* codes = testing::eval_python("_linetable_codes");
    ASSERT_NE(codes, nullptr);
    testing::PythonLock lock;
    // The filter keeps just the three function code objects from the module's constants.
    ASSERT_EQ(PyList_Size(codes), 3);
    bool saw_negative_delta = false;
    for (Py_ssize_t i = 0; i < PyList_Size(codes); ++i) {
        auto* code = reinterpret_cast<PyCodeObject*>(PyList_GetItem(codes, i));
        const Linetable linetable = python::linetable_of(code);
        EXPECT_EQ(linetable.function_line_number, code->co_firstlineno);
        ASSERT_EQ(linetable.table.size(), static_cast<size_t>(PyBytes_Size(code->co_lnotab)));
        for (size_t b = 1; b < linetable.table.size(); b += 2) {
            // A line byte of 128 or more is a negative step; the check after the loop requires at
            // least one function to have had one.
            saw_negative_delta |= linetable.table[b] >= 128;
        }
        const auto code_size = static_cast<int32_t>(PyBytes_Size(code->co_code));
        // Running four past the end of the bytecode also compares both answers for indices beyond
        // the last instruction.
        for (int32_t offset = 0; offset < code_size + 4; ++offset) {
            EXPECT_EQ(linetable.get_line_number(offset), PyCode_Addr2Line(code, offset))
                << "function " << i << ", offset " << offset;
        }
    }
    EXPECT_TRUE(saw_negative_delta);
    Py_DECREF(codes);
}

TEST(Linetable, WireFormRoundTripsWithGoldenBytes) {
    const Linetable linetable(Bytes{6, 1, 4, 255}, -3);
    Bytes out;
    wire::Writer writer(out);
    linetable.encode(writer);
    // The golden form is the table length 4 as eight little-endian bytes, then the table bytes,
    // then -3 as a four-byte little-endian two's complement.
    EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 6, 1, 4, 255, 0xFD, 0xFF, 0xFF, 0xFF}));

    wire::Reader reader(out);
    auto back = Linetable::decode(reader);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, linetable);

    // Every prefix of the encoding, from empty up to one byte short, must fail with UnexpectedEof
    // rather than decode partly.
    for (size_t cut = 0; cut < out.size(); ++cut) {
        wire::Reader short_reader(std::span<const uint8_t>(out.data(), cut));
        auto failed = Linetable::decode(short_reader);
        ASSERT_FALSE(failed) << "cut at " << cut;
        EXPECT_EQ(failed.error().kind(), ErrorKind::UnexpectedEof) << "cut at " << cut;
    }
}

TEST(Linetable, DebugTextAndDefault) {
    EXPECT_EQ(fmt::format("{}", Linetable(Bytes{6, 1, 8, 255}, 10)),
              "Linetable { table: [6, 1, 8, 255], function_line_number: 10 }");
    EXPECT_EQ(fmt::format("{}", Linetable()), "Linetable { table: [], function_line_number: 0 }");
}

}  // namespace
}  // namespace quorvex::python
