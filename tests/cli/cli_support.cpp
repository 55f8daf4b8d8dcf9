// SPDX-License-Identifier: MIT
#include "cli_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

bool WaitUntil(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_LIMIT_SECONDS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitForChild(pid_t pid, int *status) {
    if (WaitUntil([&] { return waitpid(pid, status, WNOHANG) != 0; })) return true;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

namespace {

std::string ProcPath(pid_t pid, const std::string &rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// The field `name` of /proc/PID/status ("SigBlk", ...), or "".
std::string StatusField(pid_t pid, const std::string &name) {
    std::ifstream status(ProcPath(pid, "status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
    return "";
}

// The files process `pid` holds open, as /proc names them, with the offset
// of each.
std::vector<std::pair<std::string, long long>> OpenFiles(pid_t pid) {
    std::vector<std::pair<std::string, long long>> files;
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator(ProcPath(pid, "fd"), error)) {
        std::error_code gone;
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), gone);
        if (gone) continue;
        long long position = 0;
        std::ifstream info(ProcPath(pid, "fdinfo/" + fd.path().filename().string()));
        for (std::string line; std::getline(info, line);)
            if (line.compare(0, 4, "pos:") == 0) position = std::atoll(line.c_str() + 4);
        files.emplace_back(target.string(), position);
    }
    return files;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream children(ProcPath(pid, "task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> pids;
    for (pid_t child; children >> child;) pids.push_back(child);
    return pids;
}

bool ProcessEnded(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

bool BlocksStopSignals(pid_t pid) {
    const unsigned long long blocked = std::strtoull(StatusField(pid, "SigBlk").c_str(), nullptr, 16);
    unsigned long long stops = 0;
    for (const int s : {SIGINT, SIGTERM}) stops |= 1ull << (s - 1);
    return (blocked & stops) == stops;
}

bool HasOpen(pid_t pid, const std::filesystem::path &path) {
    std::error_code error;
    const std::string wanted = std::filesystem::weakly_canonical(path, error).string();
    for (const auto &file : OpenFiles(pid))
        if (file.first == wanted) return true;
    return false;
}

bool WritesIn(pid_t pid, const std::filesystem::path &folder) {
    std::error_code error;
    const std::string prefix = std::filesystem::weakly_canonical(folder, error).string() + "/";
    for (const auto &file : OpenFiles(pid))
        if (file.first.compare(0, prefix.size(), prefix) == 0 && file.second > 0) return true;
    return false;
}

bool MayNotWrite(pid_t pid) {
    struct rlimit limit;
    return prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) == 0 && limit.rlim_cur == 0;
}

}  // namespace cli_support
