/*
 * Checks callstack_fingerprint from four sides: its values for fixed stacks are pinned, a forked
 * child computes the same value as its parent, a set of nearly alike stacks gives all-different
 * fingerprints, and the encoded and formatted forms are as expected. Stacks are built from call
 * sites through the two helpers below. The forked check sends the child's result back over a pipe
 * as raw bytes and compares it in the parent.
 */
#include "python/callstack_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/hashmap.h"

namespace quorvex::python {
namespace {

using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;
using Bytes = std::vector<uint8_t>;

// A call site whose position is a line number; index_at gives the same numbers as a bytecode
// index, so the two kinds can be told apart.
CallSiteId line_at(uint64_t function, uint32_t line) {
    return CallSiteId(FunctionId(function), LineNumberInfo::LineNumber(line));
}
CallSiteId index_at(uint64_t function, int32_t index) {
    return CallSiteId(FunctionId(function), LineNumberInfo::BytecodeIndex(index));
}

// The seeds are fixed: the same stack has the same fingerprint in every process of a job, in
// every run. These values pin the seeds and the hash feed; a change to either breaks the
// agreement between processes and must show here.
TEST(CallstackFingerprint, IsFixedAcrossRuns) {
    EXPECT_EQ(callstack_fingerprint(Callstack()),
              (CallstackFingerprint{13016300698079819282ull, 13227819935158589757ull}));
    EXPECT_EQ(callstack_fingerprint(Callstack::from_vec({line_at(1, 2), index_at(3, 4)})),
              (CallstackFingerprint{5625831555063112478ull, 1894393597528516745ull}));
}

TEST(CallstackFingerprint, SameInAForkedChild) {
    std::vector<CallSiteId> frames;
    // 100 frames whose function ids are spread apart by a factor of 7919, each with its own index.
    for (uint32_t i = 0; i < 100; ++i) frames.push_back(index_at(i * 7919, static_cast<int>(i)));
    const Callstack stack = Callstack::from_vec(frames);
    const CallstackFingerprint here = callstack_fingerprint(stack);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, so the test framework's teardown and exit handlers never run
    // twice.
    if (child == 0) {
        const CallstackFingerprint there = callstack_fingerprint(stack);
        // A short write makes the child exit with 1, which the parent's status check catches.
        const bool written = write(fds[1], &there, sizeof there) == sizeof there;
        _exit(written ? 0 : 1);
    }
    // With the write end closed in the parent, a child that dies before writing gives end-of-file
    // at the read instead of a hang.
    close(fds[1]);
    CallstackFingerprint there;
    ASSERT_EQ(read(fds[0], &there, sizeof there), static_cast<ssize_t>(sizeof there));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(there, here);
}

TEST(CallstackFingerprint, TellsDifferentStacksApart) {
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
        EXPECT_NE(f.hash1, f.hash2) << i;  // two independently keyed hashes
        // emplace returns false in second when an earlier stack already gave this fingerprint.
        EXPECT_TRUE(seen.emplace(f, i).second) << "stack " << i << " collides with another";
        // Rebuilding the stack from its frames gives the same value: the fingerprint depends on
        // the frames alone.
        EXPECT_EQ(callstack_fingerprint(Callstack::from_vec(stacks[i].to_vec())), f) << i;
    }
}

TEST(CallstackFingerprint, WireFormAndDebugText) {
    const CallstackFingerprint f{0x0102030405060708ull, 9};
    Bytes out;
    wire::Writer writer(out);
    f.encode(writer);
    // hash1 goes first as eight little-endian bytes (0x08 lowest first), then hash2 = 9 as eight
    // more.
    EXPECT_EQ(out, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0}));

    wire::Reader reader(out);
    auto back = CallstackFingerprint::decode(reader);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, f);

    // Cut 0 and 7 fall inside hash1, 8 leaves hash1 whole and hash2 missing, and 15 falls inside
    // hash2; each must fail as end-of-input.
    for (size_t cut : {0u, 7u, 8u, 15u}) {
        wire::Reader short_reader(std::span<const uint8_t>(out.data(), cut));
        auto failed = CallstackFingerprint::decode(short_reader);
        ASSERT_FALSE(failed) << cut;
        EXPECT_EQ(failed.error().kind(), ErrorKind::UnexpectedEof) << cut;
    }

    // The largest 64-bit value prints in full, so both fields are formatted as unsigned.
    EXPECT_EQ(fmt::format("{}", CallstackFingerprint{1, 18446744073709551615ull}),
              "CallstackFingerprint { hash1: 1, hash2: 18446744073709551615 }");
}

}  // namespace
}  // namespace quorvex::python
