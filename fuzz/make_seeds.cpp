// Writes the seed corpora of the fuzz targets, each seed made by the project's own writers:
// the command and sample encoders, the archive writer. Run by `make fuzz-seeds`; the output is
// committed under fuzz/corpus/<target>/.
//
//     make_seeds <corpus directory>

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/framing.h"
#include "ipc/messages.h"
#include "jobs/credentials.h"
#include "performance/process_sample.h"
#include "tracker/commands.h"
#include "util/wire.h"
#include "vrk_crypt/archiver_v1.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/zstd_stream.h"

namespace fs = std::filesystem;
namespace tracker = quorvex::tracker;
namespace memory = quorvex::memory;
namespace perf = quorvex::performance;
using quorvex::memory::CallSiteId;
using quorvex::memory::Callstack;
using quorvex::memory::FunctionId;
using quorvex::memory::LineNumberInfo;
using quorvex::memory::ProcessUid;

namespace {

// Prints the reason with a fixed prefix and exits with status 1, so the run stops at the first
// seed that cannot be made and its caller sees a failure. The `%.*s` form is used because a
// string_view need not end in a NUL; its length is cast to int because printf takes the precision
// as an int.
[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "make_seeds: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

void write_seed(const fs::path& directory, std::string_view name,
                const std::vector<uint8_t>& bytes) {
    // Creating the target directory on every write means each corpus directory exists before its
    // first seed; the call does nothing when the directory is already there.
    fs::create_directories(directory);
    // Truncation makes a rerun overwrite a seed of the same name instead of appending to it.
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both the
    // open and the write.
    if (!out) fail("cannot write a seed");
}

// Copies exactly size() bytes, so NULs inside the text are kept; the configuration seeds rely on
// this.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Callstack sample_stack(uint64_t first, size_t depth) {
    std::vector<CallSiteId> calls;
    for (size_t i = 0; i < depth; ++i) {
        calls.emplace_back(FunctionId(first + i), i % 2 == 0
                                                      ? LineNumberInfo::LineNumber(10 + i)
                                                      : LineNumberInfo::BytecodeIndex(2 * i));
    }
    return Callstack::from_vec(std::move(calls));
}

// Named commands paired with their seed file names. Both the command seeds and the IPC frame seeds
// use this list; register_function appears twice, the second time with non-ASCII names and an
// empty linetable.
std::vector<std::pair<std::string, tracker::TrackingCommandEnum>> sample_commands() {
    // A fixed fingerprint shared by every command that takes one, so each run writes the same
    // bytes.
    const memory::CallstackFingerprint fingerprint{0x0123456789abcdef, 0xfedcba9876543210};
    std::vector<std::pair<std::string, tracker::TrackingCommandEnum>> commands;
    commands.emplace_back("add_allocation", tracker::AddAllocationCommand{
                                                ProcessUid(7), fingerprint, 0x7f0000001000, 4096});
    commands.emplace_back("remove_allocation",
                          tracker::RemoveAllocationCommand{ProcessUid(7), 0x7f0000001000});
    commands.emplace_back(
        "add_mmap", tracker::AddMmapCommand{ProcessUid(8), fingerprint, 0x7f0000200000, 1 << 20});
    commands.emplace_back("remove_mmap",
                          tracker::RemoveMmapCommand{ProcessUid(8), 0x7f0000200000, 1 << 20});
    // The size is built as a uint64_t because shifting an int by 36 goes past its width.
    commands.emplace_back(
        "add_reserved_mmap",
        tracker::AddReservedMmapCommand{ProcessUid(8), 0x7f0000200000, uint64_t{1} << 36});
    commands.emplace_back(
        "protect_mmap",
        tracker::ProtectMmapCommand{ProcessUid(8), fingerprint, 0x7f0000200000, 1 << 20, true});
    commands.emplace_back("begin_remap_mmap",
                          tracker::BeginRemapMmapCommand{ProcessUid(8), 0x7f0000200000, 1 << 20});
    commands.emplace_back("end_remap_mmap",
                          tracker::EndRemapMmapCommand{ProcessUid(8), fingerprint, 0x7f0000200000,
                                                       1 << 20, 0x7f1000000000, 300 << 20, false});
    commands.emplace_back(
        "register_function",
        tracker::RegisterFunctionCommand{FunctionId(42), "/srv/app/models.py", "load_weights",
                                         memory::Linetable({0, 1, 6, 2, 8, 1}, 17)});
    commands.emplace_back("register_function_utf8",
                          tracker::RegisterFunctionCommand{FunctionId(43), "<ipython-input-3-ä>",
                                                           "λ", memory::Linetable({}, 1)});
    commands.emplace_back("register_callstack",
                          tracker::RegisterCallstackCommand{fingerprint, sample_stack(40, 3)});
    commands.emplace_back("reset", tracker::ResetCommand{});
    return commands;
}

// Each command is encoded on its own, with no frame around it, into a file of its name; a command
// that does not encode stops the run.
void command_seeds(const fs::path& directory) {
    for (const auto& [name, command] : sample_commands()) {
        std::vector<uint8_t> bytes;
        quorvex::wire::Writer out(bytes);
        if (!command.encode(out)) fail("a command does not encode");
        write_seed(directory, name, bytes);
    }
}

// Three Python threads cover a non-empty callstack, an empty callstack and three different
// statuses. The two native-thread entries use distinct keys, one with default counts, so no
// library repeats and the seed re-encodes to exactly its own bytes in fuzz_process_sample.
perf::ProcessPerformanceSample busy_sample() {
    perf::ProcessPerformanceSample busy;
    busy.pid = perf::ProcessUid{4321};
    busy.python_thread_callstacks.push_back(
        {perf::ThreadId{4321}, sample_stack(1, 4), perf::ThreadStatus::Running});
    busy.python_thread_callstacks.push_back(
        {perf::ThreadId{4322}, Callstack(), perf::ThreadStatus::Waiting});
    busy.python_thread_callstacks.push_back(
        {perf::ThreadId{4323}, sample_stack(9, 1), perf::ThreadStatus::Uninterruptible});
    perf::ThreadStatusCounts counts;
    counts[perf::ThreadStatus::Running] = 2;
    counts[perf::ThreadStatus::Other] = 1;
    busy.native_threads.insert_or_assign(FunctionId(77), counts);
    busy.native_threads.insert_or_assign(FunctionId::UNKNOWN, perf::ThreadStatusCounts{});
    return busy;
}

void sample_seeds(const fs::path& directory) {
    perf::ProcessPerformanceSample empty_sample;
    empty_sample.pid = perf::ProcessUid{1234};
    // Binding through a const reference makes `&empty` a const pointer, like `&busy`. Without it
    // the two pairs in the loop below would differ in type, and the braced list could not deduce
    // one element type.
    const perf::ProcessPerformanceSample& empty = empty_sample;

    const perf::ProcessPerformanceSample busy = busy_sample();

    for (const auto& [name, sample] : {std::pair{"empty", &empty}, std::pair{"busy", &busy}}) {
        std::vector<uint8_t> bytes;
        quorvex::wire::Writer out(bytes);
        sample->encode(out);
        write_seed(directory, name, bytes);
    }
}

// Streams of frames as a child sends them: the first byte seeds the target's read sizes.
void ipc_frame_seeds(const fs::path& directory) {
    using quorvex::ipc::MessageFromChild;
    // Encodes the message, then hands the payload to frame_payload; the result is the byte run the
    // listener reads. A failure at either step stops the run.
    auto frame = [](const MessageFromChild& message) {
        auto payload = quorvex::ipc::encode_message(message);
        if (!payload) fail("a message does not encode");
        auto framed = quorvex::ipc::frame_payload(std::move(*payload));
        if (!framed) fail("a message cannot be framed");
        return std::move(*framed);
    };
    // The leading 0 is the read-size seed byte that the target strips first. Every sample command
    // follows, framed as an update, back to back.
    std::vector<uint8_t> updates = {0};
    // Bound by non-const reference so each command can be moved into its message; the name is not
    // used here.
    for (auto& [name, command] : sample_commands()) {
        const std::vector<uint8_t> bytes = frame(MessageFromChild::update(std::move(command)));
        updates.insert(updates.end(), bytes.begin(), bytes.end());
    }
    write_seed(directory, "updates", updates);

    // Seed byte 7 gives a different run of read sizes than the 0 of "updates".
    std::vector<uint8_t> response = {7};
    const std::vector<uint8_t> bytes = frame(MessageFromChild::response(99, busy_sample()));
    response.insert(response.end(), bytes.begin(), bytes.end());
    // A second frame cut short: the reader must wait for the rest.
    response.insert(response.end(), bytes.begin(), bytes.begin() + bytes.size() / 2);
    write_seed(directory, "response_then_partial", response);
}

// Files that the setup module's store writes (layer 0) and the values it is given (layer 1).
void credentials_seeds(const fs::path& directory) {
    // A fixed path under the system temp directory, removed first so each run starts without it.
    const fs::path scratch = fs::temp_directory_path() / "quorvex-make-seeds-credentials";
    fs::remove_all(scratch);
    // The three tokens cover absent metadata, multi-line quoted metadata, and empty metadata with
    // a non-ASCII key and secret.
    const struct {
        const char* name;
        std::string key;
        std::string secret;
        std::optional<std::string> metadata;
    } tokens[] = {
        {"plain", "AKIAEXAMPLE", "s3cr3t/+=", std::nullopt},
        {"metadata", "key", "secret", "team: \"profiling\"\nline two"},
        {"unicode", "ключ", "🔑\ttab", ""},
    };
    for (const auto& token : tokens) {
        // Every token reuses one path: the store writes it and it is read back at once, before the
        // next token overwrites it.
        const fs::path path = scratch / "access_token.toml";
        if (!quorvex::jobs::store_api_token_in_file(path, token.key, token.secret,
                                                    token.metadata)) {
            fail("cannot store credentials");
        }
        std::ifstream in(path, std::ios::binary);
        // Layer byte 0, then the stored file exactly as written.
        std::vector<uint8_t> file = {0};
        file.insert(file.end(), std::istreambuf_iterator<char>(in), {});
        write_seed(directory, std::string(token.name) + "_file", file);

        // Layer 1 holds key NUL secret, plus NUL and metadata only when metadata is present. So
        // "plain" has two fields, while "unicode" ends in a NUL followed by an empty third field.
        std::vector<uint8_t> values = {1};
        values.insert(values.end(), token.key.begin(), token.key.end());
        values.push_back(0);
        values.insert(values.end(), token.secret.begin(), token.secret.end());
        if (token.metadata) {
            values.push_back(0);
            values.insert(values.end(), token.metadata->begin(), token.metadata->end());
        }
        write_seed(directory, std::string(token.name) + "_values", values);
    }
    fs::remove_all(scratch);
}

// The same key as fuzz_unpack.cpp: the bytes 0..38.
std::string combo_key() {
    // Builds kComboKeyBytes bytes counting up from 0 and encodes them as unpadded base64. The
    // encoded-length macro leaves room for the terminating NUL, so `text` is a C string. The
    // result must equal fuzz_unpack's key, or the sealed seeds would not decrypt there.
    uint8_t raw[quorvex::vrk_crypt::encryption::kComboKeyBytes];
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i);
    char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw,
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return text;
}

// One archive from the archive writer, as each of the fuzz target's three layers: the file
// (0), the decrypted zstd frame (1) and the decompressed tar stream (2).
void archive_seeds(const fs::path& directory, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    using namespace quorvex::vrk_crypt;
    // The archive is written into memory. Every add_file and the finish are checked, so a seed is
    // only written for a complete archive.
    std::vector<uint8_t> archive;
    BufferWriter target(archive);
    auto archiver = ArchiverV1::create(target, combo_key());
    if (!archiver) fail("cannot create an archiver");
    for (const auto& [path, contents] : files) {
        if (!archiver->add_file(path, contents)) fail("the archiver refused a file");
    }
    if (!archiver->finish()) fail("cannot finish an archive");

    BufferReader reader(archive);
    // Reads the archive back the way unpack does: past the magic, decrypted into the zstd frame.
    reader.seek_to(ArchiverV1::kMagic.size());
    auto frame = encryption::decrypt_v1(combo_key(), reader);
    if (!frame) fail("cannot decrypt an archive");
    auto decoder = ZstdDecoder::create(*frame);
    if (!decoder) fail("cannot decompress an archive");
    std::vector<uint8_t> tar;
    std::vector<uint8_t> buffer(4096);
    // Decompresses in 4 KiB chunks until read returns 0, which marks the end of the data; a read
    // error stops the run with its error chain.
    while (true) {
        auto got = decoder->read(buffer);
        if (!got) fail(got.error().chain());
        if (*got == 0) break;
        tar.insert(tar.end(), buffer.begin(), buffer.begin() + *got);
    }

    // Pointers avoid copying the three buffers, and `&*frame` points at the frame inside the
    // decrypt result. The seeds are named <name>_0, <name>_1 and <name>_2.
    const std::pair<uint8_t, const std::vector<uint8_t>*> layers[] = {
        {0, &archive}, {1, &*frame}, {2, &tar}};
    for (const auto& [layer, bytes] : layers) {
        std::vector<uint8_t> seed = {layer};
        seed.insert(seed.end(), bytes->begin(), bytes->end());
        write_seed(directory, std::string(name) + "_" + std::to_string(layer), seed);
    }
}

void unpack_seeds(const fs::path& directory) {
    // A small report with files in nested directories.
    archive_seeds(directory, "report",
                  {{"index.html", "<!doctype html><title>report</title>"},
                   {"data/memory.json", "{\"peak\": 123}"},
                   {"data/flame/peak.svg", "<svg/>"}});
    // Names that meet the planted link: through it, and in its place.
    archive_seeds(directory, "link", {{"link/escaped.txt", "outside?"}, {"link", "replaced"}});
    // With no files there are no regular entries, so a successful unpack of layer 2 must leave
    // only the planted link in the destination.
    archive_seeds(directory, "empty", {});
}

void configuration_seeds(const fs::path& directory) {
    // Values in the target's order: server, job id, output path, trace, no report, open
    // browser, socket directory (of a child); NUL between them.
    using namespace std::string_view_literals;
    // The sv literals keep their embedded NULs. "1\0" and "0\0yes" are written as separate
    // literals because in one literal "\00" would be read as a single octal escape, losing the
    // character '0'.
    const std::pair<const char*, std::string_view> seeds[] = {
        {"defaults", ""sv},
        {"parent",
         "https://reports.example.test\0job-1\0reports/today\0"
         "1\0"
         "0\0yes"sv},
        {"output_absolute", "\0\0/var/reports/x/\0"sv},
        {"output_dots", "\0\0a/../b/./c\0"sv},
        {"child", "\0\0\0\0\0\0/tmp/quorvex-abc123"sv},
        {"not_utf8", "\xff\xfe\0\xc3\x28\0out\xed\xa0\x80\0"sv},
    };
    // Each seed is written as its raw bytes, NULs included.
    for (const auto& [name, text] : seeds) write_seed(directory, name, bytes_of(text));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: make_seeds <corpus directory>");
    // libsodium must be initialised before the base64 helper and the archiver run in unpack_seeds.
    if (sodium_init() < 0) fail("cannot initialise libsodium");
    const fs::path corpus = argv[1];
    // Each writer fills the corpus subdirectory named after its fuzz target.
    command_seeds(corpus / "fuzz_commands");
    sample_seeds(corpus / "fuzz_process_sample");
    unpack_seeds(corpus / "fuzz_unpack");
    configuration_seeds(corpus / "fuzz_configuration");
    ipc_frame_seeds(corpus / "fuzz_ipc_frames");
    credentials_seeds(corpus / "fuzz_credentials");
    return 0;
}
