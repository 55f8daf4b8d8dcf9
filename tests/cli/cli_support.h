/* SPDX-License-Identifier: MIT */
// Small pieces both tool test programs use: whole files, little-endian
// fields, the samples of a canonical file, shell words and programs on PATH.
#ifndef QUORBEL_TESTS_CLI_CLI_SUPPORT_H
#define QUORBEL_TESTS_CLI_CLI_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_CLI_SUPPORT_H
