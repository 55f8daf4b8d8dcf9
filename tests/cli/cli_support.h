/* SPDX-License-Identifier: MIT */
// Small pieces both tool test programs use: whole files, little-endian
// fields, the samples of a canonical file, shell words and programs on PATH,
// and what /proc says of a running tool.
#ifndef QUORBEL_TESTS_CLI_CLI_SUPPORT_H
#define QUORBEL_TESTS_CLI_CLI_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli_support {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

Bytes ReadFile(const std::filesystem::path &path);  // empty if it cannot be read
std::string ReadText(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const Bytes &bytes);

// `size` bytes (at most 4) at `at`, least significant first.
uint32_t GetLE(const Bytes &b, size_t at, int size);
// Appends the low `size` bytes of v, least significant first.
void PutLE(Bytes *b, uint64_t v, int size);

// The samples of a canonical WAVE file's data (from byte 44); an odd last
// byte is dropped.
Samples WavSamples(const Bytes &wav);

// A word for sh -c.
std::string ShellQuote(const std::string &s);
bool HaveProgram(const char *name);
size_t CountLines(const std::string &s);

// The longest a test waits for the tool: a guard against a hang, several
// times the slowest run seen on a loaded machine under the sanitizers, never
// a measure of speed (that is bench/'s).
constexpr int WAIT_LIMIT_SECONDS = 300;

// Checks `condition` every few milliseconds until it holds; false if it
// still does not after WAIT_LIMIT_SECONDS.
bool WaitUntil(const std::function<bool()> &condition);

// Waits for child `pid` to end and gives its status; false once it has
// been killed (with its process group) for still running after
// WAIT_LIMIT_SECONDS.
bool WaitForChild(pid_t pid, int *status);

// What /proc says of process `pid` (a tool or one of its workers):
// its children, oldest first (the tool's workers);
std::vector<pid_t> ChildrenOf(pid_t pid);
// whether it has ended (gone, or a zombie not yet reaped);
bool ProcessEnded(pid_t pid);
// whether SIGINT and SIGTERM are blocked in it (SigBlk), as the tool blocks
// them (and SIGHUP, unless it was started with SIGHUP ignored) before it
// starts its first worker, to take them from a signalfd;
bool BlocksStopSignals(pid_t pid);
// whether it holds `path` open;
bool HasOpen(pid_t pid, const std::filesystem::path &path);
// whether it holds a file in `folder` open and has written into it;
bool WritesIn(pid_t pid, const std::filesystem::path &folder);
// whether its file-size limit is 0, as the tool sets a worker's to stop it.
bool MayNotWrite(pid_t pid);

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_CLI_SUPPORT_H
