// SPDX-License-Identifier: MIT
// The journal of what made each output (journal.h).
#include "convert/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "convert/sink_formats.h"
#include "wave/fd_io.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define QUORBEL_SHA_EXTENSIONS 1
#endif

namespace quorbel {
namespace {

// --- SHA-256 (FIPS 180-4) ---------------------------------------------------

constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr size_t SHA256_BLOCK = 64;

struct Sha256 {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char pending[SHA256_BLOCK] = {};
    size_t pendingBytes = 0;
    uint64_t totalBytes = 0;
};

uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One 64-byte block into the state.
void Sha256Block(Sha256 *s, const unsigned char *block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                            SHA256_K[i] + w[i];
        const uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

#if defined(QUORBEL_SHA_EXTENSIONS)
// The processor's SHA extensions on `blocks` whole blocks: the same rounds
// (FIPS 180-4), four at a time, the state held as ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void Sha256BlocksSha(Sha256 *s, const unsigned char *data, size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&s->h[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&s->h[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += SHA256_BLOCK) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byteSwap);
        for (int r = 0; r < 16; ++r) {
            __m128i m = _mm_add_epi32(w[r & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&SHA256_K[4 * r])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
            if (r < 12) {
                // Words 4r+16..4r+19 in place of 4r..4r+3.
                const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[r & 3], w[(r + 1) & 3]),
                                                _mm_alignr_epi8(w[(r + 3) & 3], w[(r + 2) & 3], 4));
                w[r & 3] = _mm_sha256msg2_epu32(t, w[(r + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&s->h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&s->h[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// True when the processor has the SHA extensions (and SSE4.1 beside them).
bool HasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
}
#endif

// `blocks` whole blocks into the state.
void Sha256Blocks(Sha256 *s, const unsigned char *data, size_t blocks) {
#if defined(QUORBEL_SHA_EXTENSIONS)
    static const bool extensions = HasShaExtensions();
    if (extensions) {
        Sha256BlocksSha(s, data, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, data += SHA256_BLOCK) Sha256Block(s, data);
}

void Sha256Add(Sha256 *s, const unsigned char *data, size_t size) {
    s->totalBytes += size;
    while (size > 0) {
        if (s->pendingBytes == 0 && size >= SHA256_BLOCK) {
            const size_t blocks = size / SHA256_BLOCK;
            Sha256Blocks(s, data, blocks);
            data += blocks * SHA256_BLOCK, size -= blocks * SHA256_BLOCK;
            continue;
        }
        const size_t take = SHA256_BLOCK - s->pendingBytes < size ? SHA256_BLOCK - s->pendingBytes : size;
        std::memcpy(s->pending + s->pendingBytes, data, take);
        s->pendingBytes += take, data += take, size -= take;
        if (s->pendingBytes == SHA256_BLOCK) Sha256Blocks(s, s->pending, 1), s->pendingBytes = 0;
    }
}

// The padding (0x80, zeros, the length in bits, big-endian), then the digest.
std::string Sha256End(Sha256 *s) {
    const uint64_t bits = s->totalBytes * 8;
    const unsigned char one = 0x80, zero = 0;
    Sha256Add(s, &one, 1);
    while (s->pendingBytes != SHA256_BLOCK - 8) Sha256Add(s, &zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = (unsigned char)(bits >> (56 - 8 * i));
    Sha256Add(s, length, 8);
    char hex[65];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08" PRIx32, s->h[i]);
    return std::string(hex, 64);
}

// --- fields -----------------------------------------------------------------

constexpr char FIELD_SEPARATOR = '\t';
constexpr char RECORD_LAYOUT[] = "1";
constexpr int RECORD_FIELDS = 10;

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

void AddEscaped(std::string *line, const std::string &text) {
    for (const char ch : text) {
        const unsigned char c = (unsigned char)ch;
        if (!NeedsEscape(c)) {
            line->push_back(ch);
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        line->append(escaped);
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string &field, std::string *text) {
    text->clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text->push_back(field[i]);
            continue;
        }
        if (i + 3 >= field.size() || field[i + 1] != 'x') return false;
        const int hi = HexDigit(field[i + 2]), lo = HexDigit(field[i + 3]);
        if (hi < 0 || lo < 0) return false;
        text->push_back(char(hi * 16 + lo));
        i += 3;
    }
    return true;
}

bool ParseUnsigned(const std::string &field, uint64_t *value) {
    if (field.empty() || field[0] < '0' || field[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = uint64_t(v);
    return true;
}

bool ParseSigned(const std::string &field, int64_t *value) {
    if (field.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = int64_t(v);
    return true;
}

bool IsSha256(const std::string &field) {
    if (field.size() != 64) return false;
    for (const char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool SameStamp(const FileStamp &a, const FileStamp &b) { return a.size == b.size && a.mtimeNs == b.mtimeNs; }

FileStamp StampOf(const struct stat &st) {
    return FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec)};
}

std::string JournalPath(const std::string &folder) {
    std::string path = folder.empty() ? "." : folder;
    if (path.back() != '/') path += '/';
    return path + JOURNAL_FOLDER;
}

// The complete lines of `text` into the index; returns the bytes they take.
size_t AddLines(const std::string &text, JournalIndex *index) {
    size_t start = 0;
    JournalRecord record;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) return start;
        if (ParseRecord(text.substr(start, end - start), &record)) index->records[record.output].push_back(record);
        start = end + 1;
    }
}

const char *ChannelName(StereoChannel channel) {
    switch (channel) {
    case STEREO_SECOND:
        return "second";
    case STEREO_MIX:
        return "mix";
    default:
        return "first";
    }
}

}  // namespace

const char *JournalVersion() { return QUORBEL_JOURNAL_VERSION; }

std::string JournalSettings(const char *outputPath, const char *format, const char *level,
                            const LiveControls &controls) {
    const SinkFormat *sink = format != nullptr ? SinkFormatForExtension(format) : SinkFormatForName(outputPath);
    const char *extension = sink != nullptr ? sink->extension : format != nullptr ? format : "wav";
    // Floats at 9 digits and doubles at 17 give each value back exactly.
    char text[512];
    std::snprintf(text, sizeof text, "format=%s level=%s pitch=%.9g pitch_hz=%.17g period=%" PRId32
                  " mix=%.9g gain=%.9g channel=%s",
                  extension, level != nullptr ? level : controls.level >= 0.5f ? "auto" : JOURNAL_LEVEL_DEFAULT,
                  double(controls.pitch),
                  controls.pitchHz, controls.period, double(controls.mix), double(controls.gain),
                  ChannelName(controls.channel));
    return text;
}

std::string JournalWriterName() {
    char host[256] = "host";
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
    host[sizeof host - 1] = '\0';
    std::string name;
    for (const char *c = host; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '-' || *c == '_' || *c == '.';
        name.push_back(plain ? *c : '_');
    }
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        random = uint32_t(t.tv_nsec) ^ uint32_t(t.tv_sec);
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%ld.%08" PRIx32, long(getpid()), random);
    return name + tail;
}

std::string AbsolutePath(const std::string &path) {
    std::string joined = path;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return path;
        joined = std::string(cwd) + "/" + path;
    }
    // os.path.normpath: exactly two leading slashes stay, more become one.
    const size_t leading = joined.compare(0, 2, "//") == 0 && joined.compare(0, 3, "///") != 0 ? 2 : 1;
    std::vector<std::string> parts;
    for (size_t start = 0; start <= joined.size();) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string part = joined.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result(leading, '/');
    for (size_t i = 0; i < parts.size(); ++i) result += (i > 0 ? "/" : "") + parts[i];
    return result;
}

bool StampFile(const char *path, FileStamp *stamp) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *stamp = StampOf(st);
    return true;
}

std::string Sha256Hex(const void *data, size_t size) {
    Sha256 s;
    Sha256Add(&s, static_cast<const unsigned char *>(data), size);
    return Sha256End(&s);
}

bool HashFile(const char *path, std::string *sha256, FileStamp *stamp) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = errno != 0 ? errno : EINVAL;
        close(fd);
        errno = why;
        return false;
    }
    Sha256 s;
    unsigned char block[1 << 16];
    for (;;) {
        const ssize_t n = ReadFull(fd, block, sizeof block);
        if (n < 0) {
            const int why = errno;
            close(fd);
            errno = why;
            return false;
        }
        Sha256Add(&s, block, size_t(n));
        if (size_t(n) < sizeof block) break;
    }
    close(fd);
    *sha256 = Sha256End(&s);
    *stamp = StampOf(st);
    return true;
}

std::string FormatRecord(const JournalRecord &r) {
    std::string line = RECORD_LAYOUT;
    const auto add = [&line](const std::string &field) {
        line.push_back(FIELD_SEPARATOR);
        AddEscaped(&line, field);
    };
    add(r.output);
    add(std::to_string(r.outputStamp.size));
    add(std::to_string(r.outputStamp.mtimeNs));
    add(r.sha256);
    add(r.input);
    add(std::to_string(r.inputStamp.size));
    add(std::to_string(r.inputStamp.mtimeNs));
    add(r.settings);
    add(r.version);
    return line + "\n";
}

bool ParseRecord(const std::string &line, JournalRecord *r) {
    std::vector<std::string> fields;
    size_t start = 0;
    const size_t end = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
    for (;;) {
        const size_t tab = line.find(FIELD_SEPARATOR, start);
        if (tab == std::string::npos || tab >= end) {
            fields.push_back(line.substr(start, end - start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    if (fields.size() != size_t(RECORD_FIELDS) || fields[0] != RECORD_LAYOUT) return false;
    JournalRecord parsed;
    uint64_t inputSize = 0;
    return Unescape(fields[1], &parsed.output) && !parsed.output.empty() &&
           ParseUnsigned(fields[2], &parsed.outputStamp.size) && ParseSigned(fields[3], &parsed.outputStamp.mtimeNs) &&
           IsSha256(fields[4]) && (parsed.sha256 = fields[4], true) && Unescape(fields[5], &parsed.input) &&
           ParseUnsigned(fields[6], &inputSize) && (parsed.inputStamp.size = inputSize, true) &&
           ParseSigned(fields[7], &parsed.inputStamp.mtimeNs) && Unescape(fields[8], &parsed.settings) &&
           Unescape(fields[9], &parsed.version) && (*r = parsed, true);
}

void RefreshJournal(const std::string &folder, JournalIndex *index) {
    const std::string journal = JournalPath(folder);
    DIR *dir = opendir(journal.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        const int fd = open((journal + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        uint64_t &done = index->readUpTo[name];
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > done) {
            std::string text(size_t(uint64_t(st.st_size) - done), '\0');
            const ssize_t n = pread(fd, &text[0], text.size(), off_t(done));
            if (n > 0) {
                text.resize(size_t(n));
                done += AddLines(text, index);
            }
        }
        close(fd);
    }
}

OutputState CheckOutput(JournalIndex *index, const std::string &outputPath, const std::string &name,
                        const JournalRecord &wanted) {
    struct stat st;
    if (stat(outputPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return OutputState::MISSING;
    const FileStamp now = StampOf(st);
    const JournalRecord *match = nullptr;
    for (int pass = 0; pass < 2 && match == nullptr; ++pass) {
        if (pass == 1) RefreshJournal(index->folder, index);
        const auto found = index->records.find(name);
        if (found == index->records.end()) continue;
        for (auto r = found->second.rbegin(); r != found->second.rend() && match == nullptr; ++r)
            if (SameStamp(r->outputStamp, now)) match = &*r;
    }
    if (match == nullptr) return OutputState::UNRECORDED;
    // An output written in place of its input has replaced what it was
    // made from: its input is then the record's as long as it is the file
    // recorded.
    const bool inPlace = match->input == AbsolutePath(outputPath);
    if (match->input != wanted.input || (!inPlace && !SameStamp(match->inputStamp, wanted.inputStamp)))
        return OutputState::STALE;
    if (match->settings != wanted.settings || match->version != wanted.version) return OutputState::OTHER_SETTINGS;
    // Last, as it reads the whole file: its bytes are the ones recorded.
    std::string sha256;
    FileStamp hashed;
    if (!HashFile(outputPath.c_str(), &sha256, &hashed) || !SameStamp(hashed, now) || sha256 != match->sha256)
        return OutputState::UNRECORDED;
    return OutputState::DONE;
}

bool AppendRecord(const std::string &folder, const std::string &writer, const std::string &outputPath,
                  JournalRecord *record, std::string *error) {
    if (!HashFile(outputPath.c_str(), &record->sha256, &record->outputStamp)) {
        *error = "cannot read " + outputPath + " back for its record: " + std::strerror(errno);
        return false;
    }
    const std::string journal = JournalPath(folder);
    if (mkdir(journal.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create the journal folder " + journal + ": " + std::strerror(errno);
        return false;
    }
    const std::string file = journal + "/" + writer;
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot open the journal " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text = fstat(fd, &st) == 0 && st.st_size == 0 ? std::string(JOURNAL_HEADER) + "\n" : std::string();
    text += FormatRecord(*record);
    // One write, so that the line is never mixed with another's.
    const ssize_t n = write(fd, text.data(), text.size());
    const int why = errno;
    close(fd);
    if (n != ssize_t(text.size())) {
        *error = "cannot write the journal " + file + ": " + (n < 0 ? std::strerror(why) : "short write");
        return false;
    }
    return true;
}

}  // namespace quorbel
