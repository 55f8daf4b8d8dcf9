// SPDX-License-Identifier: MIT
#include "run_guard.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUORBEL_RUN_GUARD_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORBEL_RUN_GUARD_COUNTS 0
#endif
#endif
#ifndef QUORBEL_RUN_GUARD_COUNTS
#define QUORBEL_RUN_GUARD_COUNTS 1
#endif

namespace {

// Plain atomics: they need no constructor, so the allocator works before
// anything of this file has run.
std::atomic<int> gGuards{0};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gWrites{0};

inline void Note(std::atomic<uint64_t> *counter) {
    if (gGuards.load(std::memory_order_relaxed) > 0) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace run_guard {

bool Watching() {
    // Valgrind puts its own allocator in front of these definitions too: see
    // whether an allocation under a guard is counted.
    static const bool watching = [] {
        void *(*volatile allocate)(size_t) = malloc;
        void (*volatile release)(void *) = free;
        const uint64_t before = gAllocations.load();
        {
            RunGuard guard;
            release(allocate(1));
        }
        return gAllocations.load() != before;
    }();
    return watching;
}

Counts Counted() {
    return Counts{gAllocations.load(), gWrites.load()};
}

RunGuard::RunGuard() {
    gGuards.fetch_add(1);
}

RunGuard::~RunGuard() {
    gGuards.fetch_sub(1);
}

}  // namespace run_guard

#if QUORBEL_RUN_GUARD_COUNTS
// glibc's own entry points, which the definitions below forward to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t alignment, size_t size);
ssize_t __write(int fd, const void *data, size_t size);

void *malloc(size_t size) {
    Note(&gAllocations);
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    Note(&gAllocations);
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    Note(&gAllocations);
    return __libc_realloc(p, size);
}
void free(void *p) {
    Note(&gAllocations);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t size) {
    Note(&gAllocations);
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    Note(&gAllocations);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    Note(&gAllocations);
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
ssize_t write(int fd, const void *data, size_t size) {
    Note(&gWrites);
    return __write(fd, data, size);
}
}  // extern "C"
#endif
