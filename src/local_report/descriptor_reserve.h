#pragma once

// Descriptors held from start-up for the report's end. A program may use its descriptors up to
// RLIMIT_NOFILE and end: the report, written after it, then finds these freed for its files.

namespace quorvex::local_report {

// How many: what writing the local report holds at once, with room for the result line's
// imports.
inline constexpr int kReservedDescriptors = 16;

// Takes the reserve, unless it is held already: descriptors of one object of its own, numbered
// near the top of the limit (above the numbers the program's next open() gets). A forked child
// lets them go at once. Best effort: where they cannot be had, fewer or none are held.
void reserve_descriptors() noexcept;

// Frees the reserve for the report about to be written. A number that no longer holds the
// reserve's object (the program closed it, or put a file of its own there) is left alone.
void release_reserved_descriptors() noexcept;

// The numbers held now, for tests: how many.
int reserved_descriptors() noexcept;

}  // namespace quorvex::local_report
