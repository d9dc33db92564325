#pragma once

// Flame-graph input: counted call stacks become folded-stack lines ("frame;frame;frame 123"),
// and a filter decides which stacks are worth drawing at all.

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "util/checked.h"

namespace quorvex::memory {

// Turns a recorded stack into the stack to render (in the system: drops the frames above the
// profiled program's entry point and turns bytecode indexes into line numbers). The input is not
// changed. Every stack passes through a cleaner before it becomes text.
class CallstackCleaner {
  public:
    virtual ~CallstackCleaner() = default;
    virtual Callstack cleanup(const Callstack& stack) const = 0;
};

// The stacks that the filter (filter_to_useful_callstacks) left out of a graph of bytes: how
// many, and how many bytes they hold together.
struct LeftOut {
    size_t stacks = 0;
    uint64_t bytes = 0;
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// The frame that stands for the left-out stacks, so that the graph's whole is the total and a
// user sees what is missing: "[6384 smaller call stacks, 24.94 MiB]". The text holds no ";", so
// the frame stays one frame, drawn as wide as those stacks together.
inline std::string left_out_frame(const LeftOut& left_out) {
    constexpr uint64_t KiB = 1024;
    constexpr uint64_t MiB = 1024 * KiB;
    const auto bytes = static_cast<double>(left_out.bytes);
    const std::string amount = left_out.bytes >= MiB   ? fmt::format("{:.2f} MiB", bytes / MiB)
                               : left_out.bytes >= KiB ? fmt::format("{:.1f} KiB", bytes / KiB)
                                                       : fmt::format("{} bytes", left_out.bytes);
    return fmt::format("[{} smaller call stack{}, {}]", left_out.stacks,
                       left_out.stacks == 1 ? "" : "s", amount);
}

namespace detail {
// Lets the parts of FlamegraphCallstacks be held by value or through a pointer (raw or smart).
template <class T>
const auto& deref(const T& value) {
    if constexpr (requires { *value; }) {
        return *value;
    } else {
        return value;
    }
}

// Folded-stack lines are written in decimal; counts are bytes or sample counts.
template <class Count>
std::string folded_line(std::string text, Count count) {
    text.push_back(' ');
    fmt::format_to(std::back_inserter(text), "{}", count);
    return text;
}
}  // namespace detail

// The input of one flame graph: counts per call stack (bytes or samples), the reader of
// function names and the cleaner, and what the filter left out of the counts (bytes). `Counts`
// is any map-like range of (Callstack, count) entries; `Functions` a ReadFunctionLocations and
// `Cleaner` a CallstackCleaner, each held by value or through a pointer.
template <class Counts, class Functions, class Cleaner>
class FlamegraphCallstacks {
  public:
    FlamegraphCallstacks(Counts counts, Functions functions, Cleaner cleaner, LeftOut left_out = {})
        : counts_(std::move(counts)),
          functions_(std::move(functions)),
          cleaner_(std::move(cleaner)),
          left_out_(left_out) {}

    // A lazy sequence of folded lines, one per entry of the counts, in the map's iteration order
    // (which carries no meaning): the cleaned stack's text (frames joined by ";", with source
    // lines read from `source_lines` when `to_be_post_processed`), one space, the count in
    // decimal; no line end. When stacks were left out, one more line last: their frame
    // (left_out_frame) and their bytes. Text is made only when an element is read. The value and
    // `source_lines` must outlive the returned range.
    class Lines : public std::ranges::view_interface<Lines> {
      public:
        class iterator {
          public:
            using iterator_concept = std::input_iterator_tag;
            using iterator_category = std::input_iterator_tag;
            using value_type = std::string;
            using reference = std::string;
            using pointer = void;
            using difference_type = std::ptrdiff_t;

            iterator() = default;
            std::string operator*() const {
                if (at_left_out_) return owner_->left_out_line();
                return owner_->line(*position_, post_processed_, *source_lines_);
            }
            iterator& operator++() {
                if (at_left_out_) {
                    at_left_out_ = false;
                } else {
                    ++position_;
                    settle();
                }
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++*this;
                return before;
            }
            friend bool operator==(const iterator& a, const iterator& b) {
                return a.position_ == b.position_ && a.at_left_out_ == b.at_left_out_;
            }

          private:
            friend class Lines;
            using Inner = decltype(std::ranges::cbegin(std::declval<const Counts&>()));
            iterator(const FlamegraphCallstacks* owner, Inner position, bool post_processed,
                     const SourceLines* source_lines)
                : owner_(owner),
                  position_(position),
                  post_processed_(post_processed),
                  source_lines_(source_lines) {}

            // Past the last entry, the left-out line comes next, when there is one.
            void settle() {
                at_left_out_ = position_ == std::ranges::cend(owner_->counts_) &&
                               owner_->left_out_.stacks != 0;
            }

            const FlamegraphCallstacks* owner_ = nullptr;
            Inner position_{};
            bool at_left_out_ = false;
            bool post_processed_ = false;
            const SourceLines* source_lines_ = nullptr;
        };

        Lines() = default;
        iterator begin() const {
            iterator first(owner_, std::ranges::cbegin(owner_->counts_), post_processed_,
                           source_lines_);
            first.settle();
            return first;
        }
        iterator end() const {
            return iterator(owner_, std::ranges::cend(owner_->counts_), post_processed_,
                            source_lines_);
        }

      private:
        friend class FlamegraphCallstacks;
        Lines(const FlamegraphCallstacks* owner, bool post_processed,
              const SourceLines* source_lines)
            : owner_(owner), post_processed_(post_processed), source_lines_(source_lines) {}
        const FlamegraphCallstacks* owner_ = nullptr;
        bool post_processed_ = false;
        const SourceLines* source_lines_ = nullptr;
    };

    Lines to_lines(bool to_be_post_processed, const SourceLines& source_lines) const {
        return Lines(this, to_be_post_processed, &source_lines);
    }

    const Counts& counts() const { return counts_; }
    const auto& functions() const { return detail::deref(functions_); }
    const auto& cleaner() const { return detail::deref(cleaner_); }
    const LeftOut& left_out() const { return left_out_; }

  private:
    std::string left_out_line() const {
        return detail::folded_line(left_out_frame(left_out_), left_out_.bytes);
    }

    template <class Entry>
    std::string line(const Entry& entry, bool post_processed,
                     const SourceLines& source_lines) const {
        const auto& [stack, count] = entry;
        const Callstack cleaned = cleaner().cleanup(stack);
        return detail::folded_line(
            cleaned.as_string(post_processed, functions(), ";", source_lines), count);
    }

    Counts counts_;
    Functions functions_;
    Cleaner cleaner_;
    LeftOut left_out_;
};

// The (key, count) pairs worth drawing, biggest first: pairs with count 0 are dropped, the rest
// sorted by count, largest first, keeping the input order among equal counts (the sort is
// stable); then the biggest pairs are kept until those kept explain strictly more than 99% of
// `total` (truncated integer arithmetic) and at least 100 have been kept; never more than 10000.
// `total` is the caller's sum of all its counts, zeros included. Every pair survives when there
// are at most 100 non-zero ones.
//
// `pairs` is any range of pair-like (key, count) elements; the key is whatever identifies a
// stack for the caller (an id, a pointer). The result is computed eagerly: the walk after the
// sort is linear and stops early, so a lazy sequence would save nothing worth having.
template <std::ranges::input_range Pairs>
auto filter_to_useful_callstacks(Pairs&& pairs, uint64_t total) {
    using Element = std::ranges::range_value_t<Pairs>;
    using Key = std::remove_cvref_t<std::tuple_element_t<0, Element>>;
    using Count = std::remove_cvref_t<std::tuple_element_t<1, Element>>;
    static_assert(std::unsigned_integral<Count>, "counts are unsigned");

    std::vector<std::pair<Key, Count>> sorted;
    for (auto&& element : pairs) {
        const auto& [key, count] = element;
        if (count != 0) sorted.emplace_back(key, count);
    }
    std::ranges::stable_sort(sorted, std::ranges::greater{}, &std::pair<Key, Count>::second);

    constexpr size_t kMaxKept = 10000;
    constexpr int32_t kMinKept = 100;
    // In 128 bits: the product overflows 64 bits from a total of UINT64_MAX / 99 on, and the
    // running sum of counts whose total saturated could pass UINT64_MAX.
    using Wide = unsigned __int128;
    const Wide threshold = Wide{total} * 99 / 100;

    Wide running_sum = 0;
    bool explained = false;
    int32_t kept = 0;
    size_t end = 0;
    for (; end < sorted.size() && end < kMaxKept; ++end) {
        if (explained && kept >= kMinKept) break;
        running_sum += sorted[end].second;
        explained = running_sum > threshold;
        ++kept;
    }
    sorted.resize(end);
    return sorted;
}

}  // namespace quorvex::memory
