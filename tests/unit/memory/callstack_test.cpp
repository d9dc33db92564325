/*
 * Tests for call stacks: their equality and hashing as map keys, the exact bytes they feed a
 * hasher, their wire encoding with its error cases, debug text, rendering as text with and without
 * encoded source lines, source-line encoding itself, and the fingerprint. Small helpers build the
 * two kinds of frame, supply function names through a fake lookup that counts calls, and catch the
 * message of a provoked panic. Golden bytes and pinned fingerprint values fix layouts that
 * separate processes must agree on, so any change to them fails here first.
 */
#include "memory/callstack.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "memory/callstack_fingerprint.h"
#include "python/linecache.h"
#include "support/embedded_python.h"
#include "util/hashmap.h"
#include "util/panic.h"

namespace quorvex::memory {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame whose position is a source line, as opposed to index_at below, which builds one
// holding a bytecode index; several tests rely on the two differing only in case.
CallSiteId line_at(uint64_t function, uint32_t line) {
    return CallSiteId(FunctionId(function), LineNumberInfo::LineNumber(line));
}
CallSiteId index_at(uint64_t function, int32_t index) {
    return CallSiteId(FunctionId(function), LineNumberInfo::BytecodeIndex(index));
}

// Function names keyed by id; the file name and the display name differ so that tests see which
// one each part of the text uses.
class FakeFunctions : public ReadFunctionLocations {
  public:
    // One registered function: its name, the file its source is read from, and the name shown in
    // text.
    struct Entry {
        std::string function, filename, display_filename;
    };
    void add(uint64_t id, Entry entry) { entries_[id] = std::move(entry); }

    // Counts every call, found or not; an unregistered id yields "UNKNOWN" for all three names,
    // which the as_string tests show as "UNKNOWN:1 (UNKNOWN)".
    FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
        ++lookups;
        auto it = entries_.find(id.as_u64());
        if (it == entries_.end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
        return {it->second.function, it->second.filename, it->second.display_filename};
    }

    // Mutable because the lookup override is const; the source-line test resets it and expects one
    // lookup per frame.
    mutable int lookups = 0;

  private:
    std::map<uint64_t, Entry> entries_;
};

// Swaps the panic hook for a silent one while a test provokes a panic on purpose.
class QuietPanics {
  public:
    // The current hook is taken before the silent one is installed, so the destructor can put it
    // back when the guard leaves scope, including on return from panic_message's catch block.
    QuietPanics() : previous_(take_panic_hook()) {
        set_panic_hook([](const PanicInfo&) {});
    }
    ~QuietPanics() { set_panic_hook(std::move(previous_)); }

  private:
    PanicHook previous_;
};

// Returns the message of a Panic thrown by f, or "<no panic>" if f returns normally; exceptions of
// other types pass through.
std::string panic_message(const std::function<void()>& f) {
    QuietPanics quiet;
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

TEST(Callstack, EqualityIsByCaseValueAndOrder) {
    const Callstack ab = Callstack::from_vec({line_at(1, 5), line_at(2, 6)});
    const Callstack ba = Callstack::from_vec({line_at(2, 6), line_at(1, 5)});
    const Callstack as_line = Callstack::from_vec({line_at(1, 5)});
    const Callstack as_index = Callstack::from_vec({index_at(1, 5)});

    // Rebuilding from to_vec must give an equal stack.
    EXPECT_EQ(ab, Callstack::from_vec(ab.to_vec()));
    EXPECT_NE(ab, ba);
    // Same function and same value 5, but a line number versus a bytecode index, so the case takes
    // part in equality.
    EXPECT_NE(as_line, as_index);
    EXPECT_NE(as_line, ab);
    EXPECT_EQ(Callstack(), Callstack::from_vec({}));

    // Distinct keys in both kinds of map: the random-seeded one and std::unordered_map.
    auto seeded = util::new_hashmap<Callstack, int>();
    std::unordered_map<Callstack, int> standard;
    // Four distinct stacks, then a rebuilt copy of ab below, so each map ends with four keys and
    // ab counted twice.
    for (const Callstack* s : {&ab, &ba, &as_line, &as_index}) {
        ++seeded[*s];
        ++standard[*s];
    }
    ++seeded[Callstack::from_vec(ab.to_vec())];
    ++standard[Callstack::from_vec(ab.to_vec())];
    EXPECT_EQ(seeded.size(), 4u);
    EXPECT_EQ(standard.size(), 4u);
    EXPECT_EQ(seeded.at(ab), 2);
    EXPECT_EQ(standard.at(ab), 2);
}

// Records what a value feeds to a hasher.
struct RecordingSink {
    Bytes bytes;
    // Appends the fed bytes in call order, so the test sees the exact feed layout.
    void write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
};

TEST(Callstack, HashFeedIsCountThenFunctionCaseAndValuePerFrame) {
    // Every process hashes this feed with fixed seeds to fingerprint a stack, so its layout is a
    // contract between processes.
    RecordingSink sink;
    // Expected layout: an 8-byte little-endian count, then per frame an 8-byte function id, an
    // 8-byte case (0 for a line, 1 for an index) and a 4-byte value, 20 bytes a frame; 0x0102
    // shows as 0x02, 0x01 and -2 as FE FF FF FF.
    hash_feed(Callstack::from_vec({line_at(0x0102, 7), index_at(3, -2)}), sink);
    const Bytes expected = {
        2,    0,    0,    0,    0, 0, 0, 0,                          // two frames
        0x02, 0x01, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // fn, case 0
        7,    0,    0,    0,                                         // line 7
        3,    0,    0,    0,    0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // fn 3, case 1
        0xFE, 0xFF, 0xFF, 0xFF,                                      // index -2
    };
    EXPECT_EQ(sink.bytes, expected);

    // A stack longer than the feed's stack buffer still feeds every frame, in order.
    std::vector<CallSiteId> deep;
    for (uint32_t i = 0; i < 200; ++i) deep.push_back(line_at(i, i + 1));
    RecordingSink deep_sink;
    hash_feed(Callstack::from_vec(deep), deep_sink);
    ASSERT_EQ(deep_sink.bytes.size(), 8u + 200u * 20u);
    // Frame 199 starts at 8 + 199 * 20 = 3988; its first byte is the low byte of function id 199,
    // and 16 bytes on lies the low byte of its line, 200.
    const size_t last = 8 + 199 * 20;
    EXPECT_EQ(deep_sink.bytes[last], 199);
    EXPECT_EQ(deep_sink.bytes[last + 16], 200);
}

TEST(Callstack, WireFormRoundTripsWithGoldenBytes) {
    // The wire form differs from the hash feed: the case takes 4 bytes, not 8, so each frame is 16
    // bytes after the 8-byte count.
    const Callstack stack = Callstack::from_vec({line_at(5, 7), index_at(0x01020304, -1)});
    Bytes out;
    wire::Writer writer(out);
    stack.encode(writer);
    const Bytes expected = {
        2,    0,    0,    0,    0, 0, 0, 0,                          // frame count
        5,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,  // FunctionId 5, LineNumber 7
        4,    3,    2,    1,    0, 0, 0, 0, 1, 0, 0, 0,  // FunctionId 0x01020304, BytecodeIndex
        0xFF, 0xFF, 0xFF, 0xFF,                          // -1
    };
    EXPECT_EQ(out, expected);

    // Decoding must consume exactly the encoded message, leaving this one byte unread.
    out.push_back(0xAA);  // bytes after the message are left alone
    wire::Reader reader(out);
    auto back = Callstack::decode(reader);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, stack);
    EXPECT_EQ(reader.remaining(), 1u);
}

TEST(Callstack, DecodingRejectsBadCaseNumbersAndShortInput) {
    // A 4-byte case of 2 followed by the value 7; only cases 0 and 1 exist.
    const Bytes case_two = {2, 0, 0, 0, 7, 0, 0, 0};
    wire::Reader bad_case(case_two);
    auto position = LineNumberInfo::decode(bad_case);
    ASSERT_FALSE(position);
    EXPECT_EQ(position.error().kind(), ErrorKind::Other);
    EXPECT_EQ(position.error().outermost(),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");

    struct Case {
        const char* what;
        Bytes bytes;
    } short_inputs[] = {
        {"empty", {}},
        {"count only", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"half a frame", {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A corrupt count from a peer must fail at the end of the data, not allocate for it.
        {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0,
                        0,    0,    0,    0,    0,    0,    0,    0,    7, 0, 0, 0}},
    };
    // Each input runs out mid-read: no count, no frame after the count of 1, an 8-byte id followed
    // by only 2 more bytes, or a count near 2^63 with one frame. Every one must report
    // UnexpectedEof.
    for (const auto& c : short_inputs) {
        wire::Reader reader(c.bytes);
        auto stack = Callstack::decode(reader);
        ASSERT_FALSE(stack) << c.what;
        EXPECT_EQ(stack.error().kind(), ErrorKind::UnexpectedEof) << c.what;
    }
}

TEST(Callstack, DebugTexts) {
    EXPECT_EQ(fmt::format("{}", FunctionId(123)), "FunctionId(123)");
    // The unknown id prints as the largest 64-bit value, 2^64 - 1.
    EXPECT_EQ(fmt::format("{}", FunctionId::UNKNOWN), "FunctionId(18446744073709551615)");
    EXPECT_EQ(fmt::format("{}", LineNumberInfo::LineNumber(7)), "LineNumber(7)");
    EXPECT_EQ(fmt::format("{}", LineNumberInfo::BytecodeIndex(-14)), "BytecodeIndex(-14)");
    EXPECT_EQ(fmt::format("{}", line_at(123, 7)),
              "CallSiteId { function: FunctionId(123), line_number: LineNumber(7) }");
    EXPECT_EQ(fmt::format("{}", Callstack()), "Callstack { calls: [] }");
    EXPECT_EQ(fmt::format("{}", Callstack::from_vec({line_at(1, 2), index_at(3, 4)})),
              "Callstack { calls: [CallSiteId { function: FunctionId(1), line_number: "
              "LineNumber(2) }, CallSiteId { function: FunctionId(3), line_number: "
              "BytecodeIndex(4) }] }");
}

TEST(Callstack, BytecodeIndexHasNoLineNumber) {
    EXPECT_EQ(LineNumberInfo::LineNumber(9).get_line_number(), 9u);
    // Only the line-number case carries a line; asking a bytecode index for one panics.
    EXPECT_EQ(panic_message([] { (void)LineNumberInfo::BytecodeIndex(9).get_line_number(); }),
              "This should never happen.");

    // A stack that skipped the clean-up never becomes text.
    FakeFunctions functions;
    python::linecache::LineCacher cacher;
    // With post_processed false, a stack still holding a bytecode-index frame panics instead of
    // rendering.
    const Callstack uncleaned = Callstack::from_vec({line_at(1, 1), index_at(2, 8)});
    EXPECT_EQ(panic_message([&] { (void)uncleaned.as_string(false, functions, ";", cacher); }),
              "This should never happen.");
}

// Each frame renders as "display name:line (function)", joined outermost first with the caller's
// separator; an empty stack gives a fixed text whatever the flag.
TEST(CallstackAsString, LocationsWithoutSourceLines) {
    FakeFunctions functions;
    functions.add(1, {"main", "/src/app.py", "app.py"});
    functions.add(2, {"work", "/src/lib.py", "<cell 3>"});
    // The ';' in the function name is kept as is when source lines are not added.
    functions.add(3, {"f;g", "/nonexistent/my file.py", "my file.py"});
    python::linecache::LineCacher cacher;

    struct Case {
        const char* what;
        Callstack stack;
        bool post_processed;
        std::string separator;
        std::string expected;
    } cases[] = {
        {"empty", Callstack(), false, ";", "[No Python stack]"},
        {"empty with source lines", Callstack(), true, " / ", "[No Python stack]"},
        {"one frame", Callstack::from_vec({line_at(1, 10)}), false, ";", "app.py:10 (main)"},
        {"outermost first", Callstack::from_vec({line_at(1, 10), line_at(2, 3)}), false, ";",
         "app.py:10 (main);<cell 3>:3 (work)"},
        {"caller's separator", Callstack::from_vec({line_at(2, 3), line_at(1, 10)}), false, "->",
         "<cell 3>:3 (work)->app.py:10 (main)"},
        {"unknown function", Callstack::from_vec({line_at(77, 1)}), false, ";",
         "UNKNOWN:1 (UNKNOWN)"},
        {"location not encoded", Callstack::from_vec({line_at(3, 1)}), false, ";",
         "my file.py:1 (f;g)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stack.as_string(c.post_processed, functions, c.separator, cacher), c.expected)
            << c.what;
    }
}

// With post_processed true each location is followed by the separator, a U+2800 marker and its
// encoded source line; a file that cannot be read gives the marker alone.
TEST(CallstackAsString, SourceLinesAreEncodedFramesUnderEachLocation) {
    namespace fs = std::filesystem;
    // The process id in the directory name keeps concurrent test processes from sharing the file.
    const fs::path dir = fs::temp_directory_path() / fmt::format("quorvex-callstack-{}", getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "source.py";
    {
        std::ofstream out(file);
        out << "def f():\n"
            << "  x = 1;  # c\t\n"
            << "\tif a;b:   \r\n";
    }
    testing::ensure_python();

    FakeFunctions functions;
    // The source is read from the file name; the display name is only shown.
    functions.add(1, {"f", file.string(), "shown.py"});
    functions.add(2, {"g", (dir / "missing.py").string(), "missing.py"});
    python::linecache::LineCacher cacher;

    // Replacement characters: each space becomes sp, a tab eight of them, and ';' a fullwidth
    // semicolon, so the separator ";" stays unambiguous.
    const std::string blank = "\u2800";
    const std::string sp = "\u12E4";
    const std::string semi = "\uFF1B";
    std::string tab;
    for (int i = 0; i < 8; ++i) tab += sp;

    const Callstack stack = Callstack::from_vec({line_at(1, 2), line_at(1, 3), line_at(2, 1)});
    functions.lookups = 0;
    EXPECT_EQ(stack.as_string(true, functions, ";", cacher),
              "shown.py:2 (f);" + blank + sp + sp + "x" + sp + "=" + sp + "1" + semi + sp + sp +
                  "#" + sp + "c" + ";shown.py:3 (f);" + blank + tab + "if" + sp + "a" + semi +
                  "b:" + ";missing.py:1 (g);" + blank);
    // Three frames, three lookups: each frame is looked up once even though frame 1 shows both a
    // location and a source line.
    EXPECT_EQ(functions.lookups, 3);

    fs::remove_all(dir);
}

// Trailing white space, ASCII or Unicode, is trimmed first; replacement applies only to ASCII
// space, tab and semicolon, so an inner U+00A0 and non-ASCII letters pass through.
TEST(EncodeSourceLine, TrimsTrailingWhiteSpaceThenReplaces) {
    const std::string sp = "\u12E4";
    struct Case {
        const char* what;
        std::string line;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"white space only", " \t\r\n", ""},
        {"leading spaces kept", "  a\n", sp + sp + "a"},
        {"tab is eight", "\ta", sp + sp + sp + sp + sp + sp + sp + sp + "a"},
        {"semicolons", "a;b;", "a\uFF1Bb\uFF1B"},
        {"unicode trailing space", "a \u00A0\u3000\u2028", "a"},
        {"inner unicode space untouched", "a\u00A0b", "a\u00A0b"},
        {"non-ascii text", "é = 'ß'\n", "é" + sp + "=" + sp + "'ß'"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_source_line(c.line), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvex::memory

namespace quorvex::memory {
namespace {

// The seeds are fixed: the same stack has the same fingerprint in every process of a job, in
// every run. These values pin the seeds and the hash feed; a change to either breaks the
// agreement between processes and must show here.
TEST(CallstackFingerprint, IsFixedAcrossRuns) {
    // Pinned values: if the seeds or the hash feed change, these fail.
    EXPECT_EQ(callstack_fingerprint(Callstack()),
              (CallstackFingerprint{13016300698079819282ull, 13227819935158589757ull}));
    EXPECT_EQ(callstack_fingerprint(Callstack::from_vec({line_at(1, 2), index_at(3, 4)})),
              (CallstackFingerprint{5625831555063112478ull, 1894393597528516745ull}));
    // Deeper stacks: the last one hashed in one piece (50 frames, 1,008 bytes of feed), the first
    // one fed in several pieces, and one far past that.
    const struct {
        uint32_t frames;
        CallstackFingerprint expected;
    } deep[] = {
        {50, {8019666352938879598ull, 16639510115232784602ull}},
        {51, {2471582713864090238ull, 1222605952760369324ull}},
        {100, {604805422747612395ull, 10835918897784862905ull}},
    };
    // Frames use function ids i * 7919 and bytecode index i, so ids and values vary across the
    // stack.
    for (const auto& c : deep) {
        std::vector<CallSiteId> frames;
        for (uint32_t i = 0; i < c.frames; ++i) {
            frames.push_back(index_at(i * 7919, static_cast<int32_t>(i)));
        }
        EXPECT_EQ(callstack_fingerprint(Callstack::from_vec(frames)), c.expected) << c.frames;
    }
}

// The fingerprint computed in a forked child must match the parent's, so no per-process random
// state enters it.
TEST(CallstackFingerprint, SameInAForkedChild) {
    std::vector<CallSiteId> frames;
    for (uint32_t i = 0; i < 100; ++i) frames.push_back(index_at(i * 7919, static_cast<int>(i)));
    const Callstack stack = Callstack::from_vec(frames);
    const CallstackFingerprint here = callstack_fingerprint(stack);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child writes its result through the pipe and leaves with _exit, which skips exit
    // handlers and the test framework's teardown in the copied process.
    if (child == 0) {
        const CallstackFingerprint there = callstack_fingerprint(stack);
        const bool written = write(fds[1], &there, sizeof there) == sizeof there;
        _exit(written ? 0 : 1);
    }
    // Closing the parent's write end lets the read below see end of file, rather than block, if
    // the child exits without writing.
    close(fds[1]);
    CallstackFingerprint there;
    ASSERT_EQ(read(fds[0], &there, sizeof there), static_cast<ssize_t>(sizeof there));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Zero status means the child exited with code 0, which it does only after a full write.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(there, here);
}

TEST(CallstackFingerprint, TellsDifferentStacksApart) {
    // Each stack differs from another in one respect only: emptiness, case, value, function, order
    // or a repeated frame.
    const Callstack stacks[] = {
        Callstack(),
        Callstack::from_vec({line_at(1, 5)}),
        Callstack::from_vec({index_at(1, 5)}),  // same value, other case
        Callstack::from_vec({line_at(1, 6)}),
        Callstack::from_vec({line_at(2, 5)}),
        Callstack::from_vec({line_at(1, 5), line_at(2, 5)}),
        Callstack::from_vec({line_at(2, 5), line_at(1, 5)}),  // same frames, other order
        Callstack::from_vec({line_at(1, 5), line_at(1, 5)}),
    };
    auto seen = util::new_hashmap<CallstackFingerprint, size_t>();
    for (size_t i = 0; i < std::size(stacks); ++i) {
        const CallstackFingerprint f = callstack_fingerprint(stacks[i]);
        // The two halves come from separately keyed hashes, so they differ for each stack tested.
        EXPECT_NE(f.hash1, f.hash2) << i;  // two independently keyed hashes
        // emplace returns false for a fingerprint already seen, which would mean two of these
        // stacks collide.
        EXPECT_TRUE(seen.emplace(f, i).second) << "stack " << i << " collides with another";
        EXPECT_EQ(callstack_fingerprint(Callstack::from_vec(stacks[i].to_vec())), f) << i;
    }
}

TEST(CallstackFingerprint, WireFormAndDebugText) {
    const CallstackFingerprint f{0x0102030405060708ull, 9};
    Bytes out;
    wire::Writer writer(out);
    f.encode(writer);
    // Encoded as two little-endian 64-bit values, hash1 first.
    EXPECT_EQ(out, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0}));

    wire::Reader reader(out);
    auto back = CallstackFingerprint::decode(reader);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, f);

    // Cuts at 0, 7, 8 and 15 bytes fall before or inside each field, and every one must fail with
    // UnexpectedEof.
    for (size_t cut : {0u, 7u, 8u, 15u}) {
        wire::Reader short_reader(std::span<const uint8_t>(out.data(), cut));
        auto failed = CallstackFingerprint::decode(short_reader);
        ASSERT_FALSE(failed) << cut;
        EXPECT_EQ(failed.error().kind(), ErrorKind::UnexpectedEof) << cut;
    }

    EXPECT_EQ(fmt::format("{}", CallstackFingerprint{1, 18446744073709551615ull}),
              "CallstackFingerprint { hash1: 1, hash2: 18446744073709551615 }");
}

}  // namespace
}  // namespace quorvex::memory
