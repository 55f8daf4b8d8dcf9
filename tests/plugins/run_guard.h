/* SPDX-License-Identifier: MIT */
// Watches what a plugin's run does: while a RunGuard is alive, every call of
// the allocator (malloc, calloc, realloc, free, the aligned forms, and so
// operator new and delete) and every write(2) made in this process is
// counted.  The test executable defines those functions itself,
// in front of the C library's, so nothing a plugin calls escapes it.
//
// AddressSanitizer and valgrind replace the allocator with their own; there
// nothing is counted and Watching() is false.
#ifndef QUORBEL_TESTS_PLUGINS_RUN_GUARD_H
#define QUORBEL_TESTS_PLUGINS_RUN_GUARD_H

#include <cstdint>

namespace run_guard {

struct Counts {
    uint64_t allocations;  // malloc-family calls, free included
    uint64_t writes;       // write(2) calls
};

// True when the counting functions are in place.
bool Watching();

// Calls counted since the start of the process while a guard was alive.
Counts Counted();

class RunGuard {
public:
    RunGuard();
    ~RunGuard();
    RunGuard(const RunGuard &) = delete;
    RunGuard &operator=(const RunGuard &) = delete;
};

}  // namespace run_guard

#endif  // QUORBEL_TESTS_PLUGINS_RUN_GUARD_H
