// SPDX-License-Identifier: MIT
#include "cli_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace cli_support {

Bytes ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::filesystem::path &path) {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

void WriteFile(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t GetLE(const Bytes &b, size_t at, int size) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
}

void PutLE(Bytes *b, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

Samples WavSamples(const Bytes &wav) {
    Samples s;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) s.push_back(int16_t(uint16_t(wav[i] | wav[i + 1] << 8)));
    return s;
}

std::string ShellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool HaveProgram(const char *name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

size_t CountLines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

}  // namespace cli_support
