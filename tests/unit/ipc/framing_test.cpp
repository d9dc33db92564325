/*
 * Tests the wire form of IPC messages and each layer that carries it: encode_message and
 * decode_message turn a message into a payload and back, frame_payload puts a header in front,
 * FrameBuffer rebuilds frames from reads of any size, and open_channel wraps a socket in a sender
 * and a receiver built on both. The tests pin exact bytes and round trips, and they check how
 * malformed or short input maps to an ErrorKind and whether is_connection_closed treats it as a
 * closed peer. They also cover socket cases: writes in pieces, a closed peer, full buffers, two
 * senders at once, and a descriptor number the program took over.
 */
#include "ipc/framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "ipc/message_channel.h"
#include "ipc/messages.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;
using tracker::TrackingCommandEnum;

// Frames raw bytes without encoding them as a message, so tests can frame arbitrary or empty
// payloads.
std::vector<uint8_t> frame_of_bytes(std::vector<uint8_t> payload) {
    return frame_payload(std::move(payload)).value();
}

// Encodes, then frames, giving the bytes a sender writes for this message.
template <class T>
std::vector<uint8_t> frame_of(const T& message) {
    return frame_payload(encode_message(message).value()).value();
}

// The whole 16-byte frame is fixed here, so any change to the header layout or to how a command id
// is encoded fails this test.
TEST(Framing, RequestHasTheDocumentedBytes) {
    const std::vector<uint8_t> expected = {8, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(frame_of(RunCommandInChild::create(5)), expected);
}

TEST(Framing, ResponseWithAnEmptySampleIs36PayloadBytes) {
    const std::vector<uint8_t> payload =
        encode_message(MessageFromChild::response(0x0102030405060708, sample_of(4242))).value();
    // An empty sample still has a fixed size, because its two thread collections are written as
    // zero counts.
    ASSERT_EQ(payload.size(), 36u);
    std::vector<uint8_t> expected = {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    const uint64_t pid = 4242;
    expected.resize(expected.size() + 8);
    // The pid is copied in the host's byte order rather than spelled out, so these eight expected
    // bytes follow the integer's in-memory form.
    std::memcpy(expected.data() + 12, &pid, 8);
    expected.resize(36, 0);  // no Python threads, no native threads
    EXPECT_EQ(payload, expected);
}

TEST(Framing, UpdateCarriesTheCommandInItsOwnWireForm) {
    const std::vector<uint8_t> payload =
        encode_message(MessageFromChild::update(remove_allocation(7, 4096))).value();
    // The command's own encoding sits nested inside the update, so a change to either one shows up
    // here.
    const std::vector<uint8_t> expected = {0, 0, 0, 0,  1, 0, 0, 0, 7, 0,
                                           0, 0, 0, 16, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(payload, expected);
}

TEST(Framing, MessagesRoundTrip) {
    // One Python callstack and one native-thread entry are added so the round trip covers a
    // non-empty list and a non-empty map, not only the empty sample.
    performance::ProcessPerformanceSample sample = sample_of(99);
    sample.python_thread_callstacks.push_back(
        {linux::ThreadId{12}, {}, linux::ThreadStatus::Waiting});
    performance::ThreadStatusCounts counts;
    counts[linux::ThreadStatus::Running] = 2;
    sample.native_threads.insert({performance::FunctionId(3), counts});

    const auto back = decode_message<MessageFromChild>(
                          encode_message(MessageFromChild::response(17, sample)).value())
                          .value();
    // The decoded message must hold the Response alternative, not an update.
    const auto* response = std::get_if<MessageFromChild::Response>(&back.value());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->command_id, 17u);
    EXPECT_EQ(response->response, sample);

    const auto update =
        decode_message<MessageFromChild>(
            encode_message(MessageFromChild::update(remove_allocation(3, 8))).value())
            .value();
    // The second round trip checks the other alternative, with the command's fields surviving the
    // trip.
    const auto* command = std::get_if<MessageFromChild::UpdateFromChild>(&update.value());
    ASSERT_NE(command, nullptr);
    const auto* remove = command->command.get_if<tracker::RemoveAllocationCommand>();
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->pid.value, 3u);
    EXPECT_EQ(remove->address, 8u);
}

// Decoding stops once the message is complete, so extra bytes after it are not an error; this is
// shown both for a request and for a response.
TEST(Framing, TrailingBytesInAPayloadAreIgnored) {
    std::vector<uint8_t> payload = encode_message(RunCommandInChild::create(9)).value();
    payload.insert(payload.end(), {0xde, 0xad, 0xbe, 0xef});
    EXPECT_EQ(decode_message<RunCommandInChild>(payload).value().command_id, 9u);

    std::vector<uint8_t> response =
        encode_message(MessageFromChild::response(4, sample_of(1))).value();
    response.push_back(0xff);
    EXPECT_TRUE(decode_message<MessageFromChild>(response).has_value());
}

// What a payload that is not a valid message gives: an invalid value (kind Other), or, when it
// ends inside the message, an end of file (which counts as a closed connection).
TEST(Framing, InvalidPayloadsAreRefusedWithTheirKind) {
    struct Case {
        std::vector<uint8_t> payload;
        ErrorKind kind;
        std::string text;
    };
    // The first three cases carry an out-of-range variant index and fail with kind Other, as their
    // texts show; the last two run out of bytes, and the empty payload counts as a truncated one.
    const std::vector<Case> cases = {
        {{2, 0, 0, 0},
         ErrorKind::Other,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {{0xff, 0xff, 0xff, 0xff},
         ErrorKind::Other,
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 2"},
        {{0, 0, 0, 0, 12, 0, 0, 0},
         ErrorKind::Other,
         "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {{1, 0, 0, 0, 1, 2}, ErrorKind::UnexpectedEof, "io error: unexpected end of file"},
        {{}, ErrorKind::UnexpectedEof, "io error: unexpected end of file"},
    };
    for (const Case& c : cases) {
        const auto result = decode_message<MessageFromChild>(c.payload);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().chain(), c.text);
        // Only the end-of-file cases count as a closed connection; a bad index is reported as a
        // plain error.
        EXPECT_EQ(is_connection_closed(result.error()), c.kind == ErrorKind::UnexpectedEof);
    }
}

TEST(Framing, AHugeCountIsNotTrustedBeforeTheBytesArrive) {
    // A response claiming 2^60 Python threads in a 40-byte payload.
    std::vector<uint8_t> payload =
        encode_message(MessageFromChild::response(1, sample_of(2))).value();
    // No 40-byte payload could hold 2^60 elements, so decoding has to find that the bytes run out
    // instead of reserving room for the announced count first.
    const uint64_t huge = uint64_t{1} << 60;
    // The payload keeps its length; only the count is overwritten in place.
    std::memcpy(payload.data() + 20, &huge, 8);
    const auto result = decode_message<MessageFromChild>(payload);
    ASSERT_FALSE(result.has_value());
    // The payload ends before the message it announces.
    EXPECT_EQ(result.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(Framing, ConnectionClosedKinds) {
    // Reset, broken pipe and end of file mean the peer is gone; a zero write, a timeout or a
    // would-block do not, so those stay ordinary errors on an open connection.
    const std::vector<std::pair<ErrorKind, bool>> kinds = {
        {ErrorKind::ConnectionReset, true}, {ErrorKind::BrokenPipe, true},
        {ErrorKind::UnexpectedEof, true},   {ErrorKind::Other, false},
        {ErrorKind::WriteZero, false},      {ErrorKind::TimedOut, false},
        {ErrorKind::WouldBlock, false},
    };
    for (const auto& [kind, closed] : kinds) {
        EXPECT_EQ(is_connection_closed(Error("x", kind)), closed);
    }
    // The fixed "could not send" error is kind WriteZero and so not closed, while "could not read"
    // is kind UnexpectedEof and so closed.
    EXPECT_EQ(could_not_send().chain(), "could not send");
    EXPECT_EQ(could_not_send().kind(), ErrorKind::WriteZero);
    EXPECT_EQ(could_not_read().chain(), "could not read");
    EXPECT_EQ(could_not_read().kind(), ErrorKind::UnexpectedEof);
    // os_error maps errno to a kind and builds its text from the system message plus the number.
    EXPECT_EQ(os_error(ECONNRESET).kind(), ErrorKind::ConnectionReset);
    EXPECT_EQ(os_error(EPIPE).chain(), "Broken pipe (os error 32)");
}

// Feeds the buffer `bytes` in pieces of the given sizes (the last piece takes the rest) and
// returns the payloads that came out, checking that none came out before its last byte.
std::vector<std::vector<uint8_t>> feed(FrameBuffer& buffer, const std::vector<uint8_t>& bytes,
                                       const std::vector<size_t>& pieces) {
    // Collects the payloads that have come out of the buffer.
    std::vector<std::vector<uint8_t>> out;
    size_t position = 0;
    size_t piece = 0;
    while (position < bytes.size()) {
        // Once the listed sizes are used up, one last piece takes everything left, and an
        // oversized entry is cut to what remains; for example, 20 bytes fed with {3, 5} go in as
        // 3, then 5, then 12.
        size_t size = piece < pieces.size() ? pieces[piece++] : bytes.size() - position;
        size = std::min(size, bytes.size() - position);
        // space() may offer fewer bytes than the piece holds, so one piece can take several
        // copy-and-commit rounds.
        while (size > 0) {
            std::span<uint8_t> space = buffer.space();
            const size_t n = std::min(size, space.size());
            std::memcpy(space.data(), bytes.data() + position, n);
            buffer.commit(n);
            position += n;
            size -= n;
        }
        // After each piece, every complete frame is taken out: front() gives an error on a bad
        // header, an empty value while a frame is partial, and the payload once the frame is
        // whole.
        for (;;) {
            auto front = buffer.front();
            // A refused header fails the test here, and the loop below then stops.
            EXPECT_TRUE(front.has_value());
            if (!front || !*front) break;
            // The payload is copied before pop, so the result does not depend on the buffer's
            // storage afterwards.
            out.emplace_back((*front)->begin(), (*front)->end());
            buffer.pop();
        }
    }
    return out;
}

// The stream holds a small encoded request, a 200000-byte payload and an empty frame; the large
// one has to be gathered across many reads in every split but the first.
TEST(FrameBuffer, FramesSplitAnywhereComeOutWhole) {
    std::vector<uint8_t> first = encode_message(RunCommandInChild::create(1)).value();
    std::vector<uint8_t> second(200000);
    // The pattern comes from each byte's index, so a shifted or reordered byte changes the
    // payload.
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> stream = frame_of_bytes(first);
    const std::vector<uint8_t> framed_second = frame_of_bytes(second);
    stream.insert(stream.end(), framed_second.begin(), framed_second.end());
    const std::vector<uint8_t> empty_frame = frame_of_bytes({});
    stream.insert(stream.end(), empty_frame.begin(), empty_frame.end());

    const std::vector<std::vector<size_t>> splits = {
        {},                              // all at once
        {3, 5, 8},                       // the header in two reads, then the payload
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // byte by byte at first
        {20, 7, 65536, 65536, 1000},     // the large payload over several reads
    };
    for (const auto& split : splits) {
        FrameBuffer buffer;
        const auto payloads = feed(buffer, stream, split);
        ASSERT_EQ(payloads.size(), 3u);
        EXPECT_EQ(payloads[0], first);
        EXPECT_EQ(payloads[1], second);
        // An empty payload is still a frame and must come out, not be taken for a partial one.
        EXPECT_TRUE(payloads[2].empty());
        // Nothing is left over once all three frames are popped.
        EXPECT_EQ(buffer.buffered(), 0u);
    }
}

// Each case writes only an 8-byte header, a length then a descriptor count, with no payload behind
// it: a valid header gives a pending frame, and an invalid one is refused at once.
TEST(FrameBuffer, RefusesOversizedLengthsAndDescriptorsBeforeTheBytes) {
    struct Case {
        uint32_t length;
        uint32_t descriptors;
        bool valid;
    };
    // Exactly MAX_FRAME_PAYLOAD passes and one more fails; a descriptor count of 1 is refused even
    // with a small length.
    const std::vector<Case> cases = {
        {MAX_FRAME_PAYLOAD, 0, true},
        {MAX_FRAME_PAYLOAD + 1, 0, false},
        {0xffffffff, 0, false},
        {4, 1, false},
    };
    for (const Case& c : cases) {
        FrameBuffer buffer;
        std::span<uint8_t> space = buffer.space();
        // The two fields are copied in host byte order into the first eight bytes the buffer
        // offers.
        std::memcpy(space.data(), &c.length, 4);
        std::memcpy(space.data() + 4, &c.descriptors, 4);
        buffer.commit(8);
        const auto front = buffer.front();
        EXPECT_EQ(front.has_value(), c.valid) << c.length;
        if (front) {
            EXPECT_FALSE(front->has_value());
            // Only what arrived decides how much room the buffer takes.
            EXPECT_LE(buffer.space().size(), 64u * 1024);
        } else {
            // A refused header is kind Other, so it is not taken for a closed peer.
            EXPECT_EQ(front.error().kind(), ErrorKind::Other);
            EXPECT_FALSE(is_connection_closed(front.error()));
        }
    }
}

TEST(MessageChannel, AFrameWrittenInPiecesIsReadWhole) {
    auto [ours, theirs] = socket_pair();
    auto channel = open_channel<RunCommandInChild, MessageFromChild>(std::move(ours)).value();
    performance::ProcessPerformanceSample sample = sample_of(5);
    sample.python_thread_callstacks.push_back(
        {linux::ThreadId{1}, {}, linux::ThreadStatus::Running});
    const std::vector<uint8_t> frame = frame_of(MessageFromChild::response(77, sample));

    // Only the raw number is captured; theirs stays owned by this thread and outlives the join.
    std::thread writer([&, fd = theirs.get()] {
        // The header and the start of the payload arrive in small pieces with pauses between them,
        // so the receiver sees several short reads and must keep waiting for the rest.
        const std::vector<size_t> pieces = {2, 6, 5, 1};
        size_t position = 0;
        for (size_t piece : pieces) {
            write_bytes(fd, std::vector<uint8_t>(frame.begin() + position,
                                                 frame.begin() + position + piece));
            position += piece;
            std::this_thread::sleep_for(2ms);
        }
        write_bytes(fd, std::vector<uint8_t>(frame.begin() + position, frame.end()));
    });
    // The ten-second deadline is far longer than the writer's few milliseconds of pauses.
    const auto message = channel.receiver.receive_until(Clock::now() + 10s);
    writer.join();
    ASSERT_TRUE(message.has_value()) << message.error().chain();
    const auto& response = std::get<MessageFromChild::Response>(message->value());
    EXPECT_EQ(response.command_id, 77u);
    EXPECT_EQ(response.response, sample);
}

TEST(MessageChannel, EndOfStreamInsideAHeaderIsCouldNotRead) {
    auto [ours, theirs] = socket_pair();
    auto channel = open_channel<RunCommandInChild, MessageFromChild>(std::move(ours)).value();
    // Four bytes are half a header; closing the peer then ends the stream inside it.
    write_bytes(theirs.get(), {36, 0, 0, 0});
    theirs.reset();
    const auto message = channel.receiver.receive_until(Clock::now() + 10s);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().chain(), "could not read");
    EXPECT_EQ(message.error().kind(), ErrorKind::UnexpectedEof);
    // An end of stream in the middle of a frame still counts as the peer closing.
    EXPECT_TRUE(is_connection_closed(message.error()));
}

TEST(MessageChannel, ALocalOnlyCommandFailsBeforeAnyByteIsWritten) {
    auto [ours, theirs] = socket_pair();
    auto channel = open_channel<MessageFromChild, RunCommandInChild>(std::move(ours)).value();
    // The command carries a oneshot reply sender, which by the expected text has no wire form.
    auto [reply, reply_receiver] = channel::oneshot<tracker::AllocatedMemory>();
    const auto sent = channel.sender.send_until(
        MessageFromChild::update(tracker::GetCurrentAllocatedMemoryCommand{std::move(reply)}),
        std::nullopt);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Other);
    EXPECT_EQ(sent.error().chain(),
              "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be "
              "serialized");
    // Nothing reached the peer, so the failure came before any write.
    EXPECT_TRUE(drain(theirs.get()).empty());
}

TEST(MessageChannel, SendingToAClosedPeerIsAClosedConnectionNotASignal) {
    auto [ours, theirs] = socket_pair();
    auto channel = open_channel<RunCommandInChild, MessageFromChild>(std::move(ours)).value();
    // The peer is closed first, so the send hits a socket with no reader.
    theirs.reset();
    // The default action of SIGPIPE would end this test program.
    const auto sent = channel.sender.send_until(RunCommandInChild::create(1), std::nullopt);
    ASSERT_FALSE(sent.has_value());
    // The send must come back as a closed-connection error; the test program reaching this line
    // shows no signal ended it.
    EXPECT_TRUE(is_connection_closed(sent.error())) << sent.error().chain();
}

TEST(MessageChannel, ASendThatCannotCompleteByItsDeadlineTimesOut) {
    auto [ours, theirs] = socket_pair();
    auto channel = open_channel<RunCommandInChild, MessageFromChild>(std::move(ours)).value();
    // Nobody reads `theirs`: the socket's buffers fill up.
    Status sent;
    // Sends until one fails, each with a 5 ms deadline; the million cap only bounds the loop if
    // the buffers never fill.
    for (int i = 0; i < 1000000 && sent.has_value(); ++i) {
        sent = channel.sender.send_until(RunCommandInChild::create(i), Clock::now() + 5ms);
    }
    ASSERT_FALSE(sent.has_value());
    // A timeout is not a closed connection: the peer is still there, just not reading.
    EXPECT_EQ(sent.error().kind(), ErrorKind::TimedOut);
    EXPECT_FALSE(is_connection_closed(sent.error()));
}

// The child's two threads send on one half: the frames of each come out whole, never inside one
// another, each thread's in its order.
TEST(MessageChannel, ConcurrentSendersNeverInterleaveFrames) {
    auto [child_socket, parent_socket] = socket_pair();
    auto child = open_channel<MessageFromChild, RunCommandInChild>(std::move(child_socket)).value();
    auto parent =
        open_channel<RunCommandInChild, MessageFromChild>(std::move(parent_socket)).value();
    constexpr uint64_t EACH = 2000;
    std::thread replies([&] {
        for (uint64_t id = 0; id < EACH; ++id) {
            // An ASSERT inside the lambda returns only from the lambda, ending that thread's loop
            // on failure.
            ASSERT_TRUE(child.sender.send_until(MessageFromChild::response(id, sample_of(1)),
                                                std::nullopt));
        }
    });
    std::thread updates([&] {
        for (uint64_t address = 0; address < EACH; ++address) {
            ASSERT_TRUE(child.sender.send_until(
                MessageFromChild::update(remove_allocation(2, address)), std::nullopt));
        }
    });
    uint64_t next_id = 0;
    uint64_t next_address = 0;
    // Each kind is checked against its own counter: the two threads may interleave freely, but
    // each thread's frames must arrive in sequence and parse whole.
    while (next_id < EACH || next_address < EACH) {
        auto message = parent.receiver.receive_until(Clock::now() + 10s);
        ASSERT_TRUE(message.has_value()) << message.error().chain();
        if (auto* response = std::get_if<MessageFromChild::Response>(&message->value())) {
            ASSERT_EQ(response->command_id, next_id++);
            continue;
        }
        auto& update = std::get<MessageFromChild::UpdateFromChild>(message->value());
        ASSERT_EQ(update.command.get_if<tracker::RemoveAllocationCommand>()->address,
                  next_address++);
    }
    replies.join();
    updates.join();
}

// The program closes the channel's socket and opens a file that gets its number, or puts a file
// there with dup2: the halves neither write to nor read from that number, and say that the
// descriptor is gone; dropping them leaves the program's file open.
TEST(MessageChannel, ADescriptorTheProgramReplacedIsLeftAlone) {
    for (const bool reopened : {true, false}) {
        SCOPED_TRACE(reopened ? "closed and reopened" : "replaced with dup2");
        auto [ours, theirs] = socket_pair();
        auto channel = open_channel<RunCommandInChild, MessageFromChild>(std::move(ours)).value();
        // The number the channel's halves use, which the test then makes refer to another file.
        const int number = channel.sender.fd();
        char path[] = "/tmp/quorvex-ipc-file-XXXXXX";
        // A temporary file with seven bytes stands in for a file the program opened.
        UniqueFd file(::mkstemp(path));
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file.get(), "program", 7), 7);
        if (reopened) {
            // The channel's numbers are far above the program's, so the program's file gets the
            // freed number as an open() does once every lower number is taken.
            const UniqueFd opened(::open(path, O_RDWR | O_CLOEXEC));
            ::close(number);
            // Duplicating onto the lowest free number at or above number must land exactly on it,
            // just as the program's own open() would.
            ASSERT_EQ(::fcntl(opened.get(), F_DUPFD_CLOEXEC, number), number);
        } else {
            ASSERT_EQ(::dup2(file.get(), number), number);
        }
        // The file is rewound so the later offset check catches any read or write the halves made
        // through number.
        ASSERT_EQ(::lseek(number, 0, SEEK_SET), 0);

        const Status sent = channel.sender.send_until(RunCommandInChild::create(3), std::nullopt);
        ASSERT_FALSE(sent.has_value());
        // The sender must find that the number no longer refers to its socket and give an error
        // that says so, not write into the file.
        EXPECT_TRUE(is_descriptor_gone(sent.error())) << sent.error().chain();
        const auto received = channel.receiver.receive_until(Clock::now() + 10s);
        ASSERT_FALSE(received.has_value());
        EXPECT_TRUE(is_descriptor_gone(received.error())) << received.error().chain();
        { auto gone = std::move(channel); }
        // Still open, at its offset, with its bytes.
        EXPECT_EQ(::lseek(number, 0, SEEK_CUR), 0);
        char bytes[16] = {};
        // pread at offset 0 reads the file's bytes without moving its offset, so it cannot hide a
        // change made by the halves.
        EXPECT_EQ(::pread(number, bytes, sizeof bytes, 0), 7);
        EXPECT_STREQ(bytes, "program");
        ::close(number);
        ::unlink(path);
    }
}

}  // namespace
}  // namespace quorvex::ipc
