// SPDX-License-Identifier: MIT
// Resources over many calls, and many calls at once: a host calls the effect
// again and again in one long-lived process, from any thread.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hardening_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORBEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORBEL_UNDER_ASAN 1
#endif
#endif

namespace hardening {
namespace {

using namespace testing_support;

int OpenDescriptors() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;  // includes the one opendir holds, the same every time
}

// Bytes the allocator has handed out and not had back (0 where unknown).
size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

long ResidentBytes() {
    long size = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// Standard output goes to /dev/null while it lives: thousands of reports
// would drown the test log.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

struct CallKind {
    const char *what;
    std::wstring input, output;
    bool nullInput;
    int expected;
};

TEST(Resources, ManyCallsLeaveNoDescriptorAndNoMemory) {
    ScratchDir dir;
    WriteBytes(dir / "mono.wav", SignalWave(1, 1500));
    WriteBytes(dir / "stereo.wav", SignalWave(2, 800));
    WriteBytes(dir / "three.wav", SignalWave(3, 600));
    WriteBytes(dir / "padded.wav", Wave(1, 8000, 6000, SignalBody(100)));
    WriteBytes(dir / "in-place.wav", SignalWave(1, 700));
    WriteBytes(dir / "short.wav", Bytes(30, 7));
    WriteBytes(dir / "no-channels.wav", Wave(0, 8000, 200, SignalBody(100)));
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    const std::wstring out = Widen(dir / "out.wav");
    const std::wstring badPath = std::wstring(L"bad") + wchar_t(0xD800) + L".wav";
    const CallKind calls[] = {
        {"mono", Widen(dir / "mono.wav"), out, false, QUORBEL_OK},
        {"stereo", Widen(dir / "stereo.wav"), out, false, QUORBEL_OK},
        {"three channels", Widen(dir / "three.wav"), out, false, QUORBEL_OK},
        {"padded", Widen(dir / "padded.wav"), out, false, QUORBEL_OK},
        {"in place", Widen(dir / "in-place.wav"), Widen(dir / "in-place.wav"), false, QUORBEL_OK},
        {"to /dev/null", Widen(dir / "mono.wav"), L"/dev/null", false, QUORBEL_OK},
        {"missing input", Widen(dir / "missing.wav"), out, false, QUORBEL_ERR_INPUT_OPEN},
        {"folder input", Widen(dir / "folder"), out, false, QUORBEL_ERR_INPUT_OPEN},
        {"short input", Widen(dir / "short.wav"), out, false, QUORBEL_ERR_INPUT_FORMAT},
        {"no channels", Widen(dir / "no-channels.wav"), out, false, QUORBEL_ERR_INPUT_FORMAT},
        {"missing folder", Widen(dir / "mono.wav"), Widen(dir / "gone/out.wav"), false, QUORBEL_ERR_OUTPUT_OPEN},
        {"folder output", Widen(dir / "mono.wav"), Widen(dir / "folder"), false, QUORBEL_ERR_OUTPUT_OPEN},
        {"full device", Widen(dir / "stereo.wav"), L"/dev/full", false, QUORBEL_ERR_OUTPUT_WRITE},
        {"bad encoding", badPath, out, false, QUORBEL_ERR_PATH_ENCODING},
        {"null input", L"", out, true, QUORBEL_ERR_NULL_PATH},
    };
    const size_t kinds = sizeof calls / sizeof calls[0];
    const QuorbelFn quorbel = Library();
    std::vector<int> wrong(kinds, 0);

    QuietStdout quiet;
    auto run = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const CallKind &c = calls[i % kinds];
            const int result = quorbel(c.nullInput ? nullptr : c.input.c_str(), c.output.c_str());
            if (result != c.expected) ++wrong[i % kinds];
        }
    };
    run(3 * kinds);  // warm-up: stdio, the loader and the allocator settle
    const int descriptorsBefore = OpenDescriptors();
    const long residentBefore = ResidentBytes();
    const size_t heapBefore = HeapInUse();
    run(2000);
    const int descriptorsAfter = OpenDescriptors();
    const long residentAfter = ResidentBytes();
    const size_t heapAfter = HeapInUse();

    for (size_t k = 0; k < kinds; ++k) EXPECT_EQ(wrong[k], 0) << calls[k].what << ": unexpected results";
    EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "file descriptors left open";
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
#if defined(QUORBEL_UNDER_ASAN)
    // The sanitizer's quarantine holds freed memory back; LeakSanitizer
    // checks for leaks in this build instead.
#else
    if (!UnderValgrind()) {
        // Tolerances for allocator noise; a leak of one path buffer per
        // call is 2000 blocks, far above them.
        EXPECT_LE(long(heapAfter) - long(heapBefore), 16 * 1024) << "heap grew";
        EXPECT_LE(residentAfter - residentBefore, 1024 * 1024) << "resident memory grew";
    }
#endif
    (void)residentBefore, (void)residentAfter, (void)heapBefore, (void)heapAfter;
}

// The first 40,000 frames of the speech sample, as a complete file.
Bytes SpeechPrefix(size_t frames) {
    const Bytes speech = SpeechSample();
    if (speech.size() < 44 + 2 * frames) return {};
    Bytes body(speech.begin() + 44, speech.begin() + 44 + 2 * frames);
    return Wave(1, 22050, uint32_t(body.size()), body);
}

TEST(Concurrency, SixtyFourCallsAtOnceGiveIdenticalBytes) {
    constexpr int THREADS = 64;
    ScratchDir dir;
    const Bytes input = SpeechPrefix(40000);
    ASSERT_FALSE(input.empty()) << "samples/speech.wav is missing or short";
    WriteBytes(dir / "in.wav", input);
    Bytes reference;
    {
        QuietStdout quiet;
        ASSERT_EQ(Call(dir / "in.wav", dir / "reference.wav"), QUORBEL_OK);
    }
    ASSERT_TRUE(ReadBytes(dir / "reference.wav", &reference));
    ASSERT_EQ(reference.size(), input.size());

    std::atomic<int> ready{0};
    std::vector<int> results(THREADS, -1);
    std::vector<std::thread> threads;
    {
        QuietStdout quiet;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Every thread starts once all of them exist.
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                results[t] = Call(dir / "in.wav", dir / ("out-" + std::to_string(t) + ".wav"));
            });
        }
        for (std::thread &thread : threads) thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(results[t], QUORBEL_OK);
        Bytes bytes;
        ASSERT_TRUE(ReadBytes(dir / ("out-" + std::to_string(t) + ".wav"), &bytes));
        EXPECT_TRUE(bytes == reference) << "output differs from the single call's";
    }
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// Hosts run calls on worker threads whose stacks are smaller than a main
// thread's; 128 KiB is the default thread stack of musl-based systems.  The
// call keeps its engine state and buffers on the stack, so this bounds how
// large they may grow.
TEST(Resources, CallRunsOnA128KiBThreadStack) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", SignalWave(2, 5000));
    struct Job {
        std::string input, output;
        int result;
    } job = {dir / "in.wav", dir / "out.wav", -1};
    Library();
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                             [](void *argument) -> void * {
                                 Job *j = static_cast<Job *>(argument);
                                 j->result = Call(j->input, j->output);
                                 return nullptr;
                             },
                             &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(job.result, QUORBEL_OK);
}

}  // namespace
}  // namespace hardening
