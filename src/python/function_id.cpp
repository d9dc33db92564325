#define PY_SSIZE_T_CLEAN
#include "python/function_id.h"

#include <Python.h>
#include <cxxabi.h>
#include <frameobject.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <array>
#include <limits>

#include "python/native.h"
#include "tracker/broken_state.h"
#include "tracker/state_thread.h"
#include "util/cold.h"
#include "util/panic.h"

namespace quorvex::python {

constinit std::atomic<int64_t> PYCODE_INDEX{-1};

namespace {

// The fixed seed set of function identifiers. Every process of a job must use the same values,
// in every run and every version that may talk to another: never change them. They differ from
// both seed sets of the call-stack fingerprint.
constexpr std::array<uint64_t, 4> kFunctionIdSeeds = {
    0x5175'6f72'7665'7846ull, 0x9e37'79b9'7f4a'7c15ull, 0xc2b2'ae3d'27d4'eb4full,
    0x1656'67b1'9e37'79f9ull};

struct Secret {
    alignas(64) std::array<unsigned char, XXH3_SECRET_DEFAULT_SIZE> bytes;
};

const Secret& function_id_secret() {
    static const Secret secret = [] {
        Secret s;
        // The seeds are fed as little-endian bytes, so the secret is the same on every machine.
        XXH3_generateSecret(s.bytes.data(), s.bytes.size(), kFunctionIdSeeds.data(),
                            kFunctionIdSeeds.size() * sizeof(uint64_t));
        return s;
    }();
    return secret;
}

template <class T>
void feed_integer(XXH3_state_t& state, T value) {
    static_assert(std::endian::native == std::endian::little);
    XXH3_64bits_update(&state, &value, sizeof value);
}

// Each text is fed with its length first, so that ("ab", "c") and ("a", "bc") differ.
void feed_text(XXH3_state_t& state, std::string_view text) {
    feed_integer<uint64_t>(state, text.size());
    XXH3_64bits_update(&state, text.data(), text.size());
}

// A Python str as UTF-8; characters that cannot be encoded (lone surrogates) become "?". Not a
// str, or any other failure: the empty text. Leaves no exception set.
std::string lossy_utf8(PyObject* object) {
    if (object == nullptr || !PyUnicode_Check(object)) return {};
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object, &size)) {
        return std::string(data, static_cast<size_t>(size));
    }
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(object, "utf-8", "replace");
    if (encoded == nullptr) {
        PyErr_Clear();
        return {};
    }
    std::string text(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return text;
}

// Keeps the thread's pending exception (a frame entered to have an exception thrown into it
// carries one) away from the interpreter calls made meanwhile, and puts it back afterwards.
class SavedPythonError {
  public:
    SavedPythonError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedPythonError() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }
    SavedPythonError(const SavedPythonError&) = delete;
    SavedPythonError& operator=(const SavedPythonError&) = delete;

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The first-sight path of prepare_frame_for_tracing, out of line and under a catcher: any failure
// marks profiling broken (a lost registration would otherwise go unnoticed); the forced unwind
// that ends the thread passes.
FunctionId identify_code_object(PyCodeObject* code) {
    try {
#ifdef QUORVEX_ASSERTIONS
        QUORVEX_ASSERT(code != nullptr, "a frame without a code object");
        QUORVEX_ASSERT(PYCODE_INDEX.load(std::memory_order_relaxed) != -1,
                       "the code-object slot index was not reserved");
#endif
        if (code == nullptr || PYCODE_INDEX.load(std::memory_order_relaxed) < 0) {
            return FunctionId::UNKNOWN;
        }
        tracker::failpoint("python_eval_wrapper");
        NoTracking guard = allocator::prevent_tracking();
        return set_code_object_function_id(guard, code);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A panic's hook has marked profiling broken already; anything else is marked here.
        tracker::PROFILING_BROKEN.set_broken();
        return FunctionId::UNKNOWN;
    }
}

}  // namespace

FunctionId function_id_of(std::string_view filename, std::string_view function,
                          int32_t first_line) noexcept {
    const Secret& secret = function_id_secret();
    XXH3_state_t state;
    XXH3_64bits_reset_withSecret(&state, secret.bytes.data(), secret.bytes.size());
    feed_text(state, filename);
    feed_text(state, function);
    feed_integer<int32_t>(state, first_line);
    return FunctionId(XXH3_64bits_digest(&state));
}

std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) noexcept {
    const auto stored = reinterpret_cast<uintptr_t>(
        PyCode_GetExtraFast(code, PYCODE_INDEX.load(std::memory_order_relaxed)));
    if (stored == 0) return std::nullopt;
    return FunctionId(static_cast<uint64_t>(stored) - 1);
}

FunctionId prepare_frame_for_tracing(struct _frame* frame) {
    PyCodeObject* code = frame->f_code;
    const int64_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
    if (code != nullptr && index >= 0) [[likely]] {
        const auto stored = reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, index));
        if (stored != 0) [[likely]]
            return FunctionId(static_cast<uint64_t>(stored) - 1);
    }
    return util::cold([code] { return identify_code_object(code); });
}

FunctionId set_code_object_function_id(const NoTracking& proof, PyCodeObject* code) {
    SavedPythonError saved;
    std::string filename = lossy_utf8(code->co_filename);
    std::string function = lossy_utf8(code->co_name);
    const int32_t first_line = code->co_firstlineno;
    Linetable linetable = python::linetable_of(code);
    const FunctionId id = calculate_and_register_function_id(
        proof, std::move(filename), std::move(function), first_line, std::move(linetable));
    const uint64_t stored =
        id.as_u64() == std::numeric_limits<uint64_t>::max() ? id.as_u64() : id.as_u64() + 1;
    const int status =
        _PyCode_SetExtra(reinterpret_cast<PyObject*>(code),
                         static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed)),
                         reinterpret_cast<void*>(static_cast<uintptr_t>(stored)));
    if (status != 0) [[unlikely]] {
        panicf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `0`", status);
    }
    return id;
}

FunctionId calculate_and_register_function_id(const NoTracking& proof, std::string filename,
                                              std::string function, int32_t first_line,
                                              Linetable linetable) {
    const FunctionId id = function_id_of(filename, function, first_line);
    tracker::UPDATE_STATE->register_function(proof, id, std::move(filename), std::move(function),
                                             std::move(linetable));
    return id;
}

}  // namespace quorvex::python
