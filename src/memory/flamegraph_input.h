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

namespace quorvex::memory::flamegraph_input {

using memorytracking::Callstack;
using memorytracking::ReadFunctionLocations;
using memorytracking::SourceLines;

// Turns a recorded stack into the stack to render (in the system: drops the frames above the
// profiled program's entry point and turns bytecode indexes into line numbers). The input is not
// changed. Every stack passes through a cleaner before it becomes text.
class CallstackCleaner {
  public:
    virtual ~CallstackCleaner() = default;
    virtual Callstack cleanup(const Callstack& stack) const = 0;
};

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
// function names and the cleaner. `Counts` is any map-like range of (Callstack, count) entries;
// `Functions` a ReadFunctionLocations and `Cleaner` a CallstackCleaner, each held by value or
// through a pointer.
template <class Counts, class Functions, class Cleaner>
class FlamegraphCallstacks {
  public:
    FlamegraphCallstacks(Counts counts, Functions functions, Cleaner cleaner)
        : counts_(std::move(counts)),
          functions_(std::move(functions)),
          cleaner_(std::move(cleaner)) {}

    // A lazy sequence of folded lines, one per entry of the counts, in the map's iteration order
    // (which carries no meaning): the cleaned stack's text (frames joined by ";", with source
    // lines read from `source_lines` when `to_be_post_processed`), one space, the count in
    // decimal; no line end. Text is made only when an element is read. The value and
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
                return owner_->line(*position_, post_processed_, *source_lines_);
            }
            iterator& operator++() {
                ++position_;
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++position_;
                return before;
            }
            friend bool operator==(const iterator& a, const iterator& b) {
                return a.position_ == b.position_;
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

            const FlamegraphCallstacks* owner_ = nullptr;
            Inner position_{};
            bool post_processed_ = false;
            const SourceLines* source_lines_ = nullptr;
        };

        Lines() = default;
        iterator begin() const {
            return iterator(owner_, std::ranges::cbegin(owner_->counts_), post_processed_,
                            source_lines_);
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

  private:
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

}  // namespace quorvex::memory::flamegraph_input
