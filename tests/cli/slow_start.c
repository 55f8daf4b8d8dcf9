/* SPDX-License-Identifier: MIT */
/* A tool that starts slowly, as on a loaded machine: preloaded into every
 * process of a test run, this sleeps QUORBEL_SLOW_START_MS milliseconds
 * (700 by default) before main when the program is the quorbel tool, and
 * does nothing in any other program.  A test that signals or reads the tool
 * after a fixed delay, instead of waiting for a sign that it is ready,
 * fails under it:
 *   LD_PRELOAD=build/tests/cli/libquorbel_slow_start.so ctest --test-dir build -L '^(cli|convert|media)$'
 */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void SlowStart(void) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    base = base != NULL ? base + 1 : exe;
    if (strcmp(base, "quorbel") != 0) return;
    const char *given = getenv("QUORBEL_SLOW_START_MS");
    const long ms = given != NULL && given[0] != '\0' ? strtol(given, NULL, 10) : 700;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}
