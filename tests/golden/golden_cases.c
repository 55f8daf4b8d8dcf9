/* SPDX-License-Identifier: MIT */
#include "golden_cases.h"

#include <stdlib.h>
#include <string.h>

/* Builds the WAVE inputs in memory, hashes byte ranges, finds recorded digests by file name, and
   moves whole files and UTF-8 paths in and out of the C library. GoldenBuildCase and
   GoldenReadFile both append through a Writer, then hand its buffer to the caller as a
   GoldenBuffer, which GoldenFree releases and resets so that a second call does no harm. On
   failure both leave the caller's buffer empty. Functions that return strings give the caller
   malloc'd memory to free. */
void GoldenFree(GoldenBuffer *buffer)
{
    free(buffer->bytes);
    buffer->bytes = NULL;
    buffer->size = 0;
}

/* --- building WAVE files ------------------------------------------------- */

typedef struct {
    GoldenBuffer data;
    size_t capacity;
    /* Sticky: once an allocation fails, later writes do nothing, so callers check this once after
       their last write. */
    int failed;
} Writer;

/* Appends count bytes, doubling the capacity from 4096 until they fit: a first write of 65536
   bytes allocates 65536, and the next byte raises that to 131072. */
static void PutBytes(Writer *w, const void *bytes, size_t count)
{
    if (w->failed) return;
    if (w->data.size + count > w->capacity) {
        size_t capacity = w->capacity ? w->capacity : 4096;
        uint8_t *grown;
        while (capacity < w->data.size + count) capacity *= 2;
        /* The result goes to a temporary because a failed realloc leaves the old block allocated;
           w still holds it and the caller can free it. */
        grown = realloc(w->data.bytes, capacity);
        if (grown == NULL) {
            w->failed = 1;
            return;
        }
        w->data.bytes = grown;
        w->capacity = capacity;
    }
    memcpy(w->data.bytes + w->data.size, bytes, count);
    w->data.size += count;
}

/* Stores the low 16 bits by shifting, so the bytes come out the same on a host of either byte
   order. */
static void PutLe16(Writer *w, uint32_t v)
{
    uint8_t b[2];
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    PutBytes(w, b, 2);
}

static void PutLe32(Writer *w, uint32_t v)
{
    uint8_t b[4];
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
    PutBytes(w, b, 4);
}

/* The casts turn a negative sample into its 16-bit pattern before it is widened: -2 becomes 0xFFFE
   and is stored as FE FF. */
static void PutSample(Writer *w, int32_t sample) { PutLe16(w, (uint32_t)(uint16_t)(int16_t)sample); }

/* The canonical 44-byte header; `frames` is what it declares. */
static void PutHeader(Writer *w, uint32_t channels, uint32_t rate, uint32_t frames)
{
    const uint32_t dataSize = frames * channels * 2u;
    PutBytes(w, "RIFF", 4);
    /* The RIFF size leaves out the 8 bytes of "RIFF" and the size field itself, hence 44 - 8 = 36.
       For 40000 stereo frames dataSize is 160000 and this field 160036. */
    PutLe32(w, 36u + dataSize);
    PutBytes(w, "WAVEfmt ", 8);
    PutLe32(w, 16u);
    PutLe16(w, 1u);
    PutLe16(w, channels);
    PutLe32(w, rate);
    /* Bytes per second, then bytes per frame: 22050 Hz stereo gives 88200 and 4. */
    PutLe32(w, rate * channels * 2u);
    PutLe16(w, channels * 2u);
    PutLe16(w, 16u);
    PutBytes(w, "data", 4);
    PutLe32(w, dataSize);
}

/* Sample i of the speech recording, repeating it past its end. */
static int32_t Speech(const GoldenBuffer *speech, size_t i)
{
    /* The size must be at least 46, or count is 0 and the remainder below divides by zero;
       GoldenBuildCase checks this before any call. */
    const size_t count = (speech->size - 44) / 2;
    const uint8_t *p = speech->bytes + 44 + 2 * (i % count);
    return (int16_t)(uint16_t)(p[0] | p[1] << 8);
}

/* Full-scale white noise from a 32-bit linear congruential generator. */
static int32_t Noise(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    /* Takes the upper half of the state because the low bits of such a generator repeat after
       short periods. */
    return (int16_t)(uint16_t)(*state >> 16);
}

/* The order must match the switch in GoldenBuildCase. The names also form the file names looked up
   in the digest list, so renaming one means recording the digests again. */
static const char *const CASE_NAMES[GOLDEN_CASE_COUNT] = {
    "speech",         /* the sample as it is: mono, 22050 Hz */
    "stereo",         /* two channels; only the first reaches the engine */
    "three_channels", /* every word is a frame */
    "short_mono",     /* data stops short of the declared length: zero padding */
    "short_stereo",   /* stops short inside a frame: a lone sample ends it */
    "trailing_bytes", /* a chunk after the data and an odd last byte */
    "silence",        /* all zero */
    "noise",          /* full-scale noise: saturates the output */
    "empty",          /* a header declaring no data */
};

const char *GoldenCaseName(int index)
{
    return index >= 0 && index < GOLDEN_CASE_COUNT ? CASE_NAMES[index] : NULL;
}

/* Fails with -1 on a too short sample, an unknown index or lack of memory. Every count, offset and
   divisor below shapes the bytes, so changing one changes the recorded digests. */
int GoldenBuildCase(int index, const GoldenBuffer *speech, GoldenBuffer *out)
{
    Writer w = {{NULL, 0}, 0, 0};
    /* Seeded afresh on each call, so a case's noise does not depend on which cases were built
       before it. */
    uint32_t noise = 0x51AB5EEDu;
    size_t i;

    out->bytes = NULL;
    out->size = 0;
    if (speech->size < 46) return -1;
    switch (index) {
    case 0:
        PutBytes(&w, speech->bytes, speech->size);
        break;
    case 1:
        PutHeader(&w, 2, 22050, 40000);
        for (i = 0; i < 40000; ++i) {
            PutSample(&w, Speech(speech, i + 5000));
            /* Division truncates toward zero on every C99 compiler (-3 / 2 is -1), whereas
               right-shifting a negative value is left to the implementation. */
            PutSample(&w, Speech(speech, i + 30000) / 2);
        }
        break;
    case 2:
        PutHeader(&w, 3, 16000, 12000);
        for (i = 0; i < 12000; ++i) {
            PutSample(&w, Speech(speech, i + 20000));
            /* The negation happens in 32 bits, so -32768 becomes 32768 and then 10922 without
               overflow. */
            PutSample(&w, -Speech(speech, i + 60000) / 3);
            PutSample(&w, Noise(&noise) / 8);
        }
        break;
    case 3:
        PutHeader(&w, 1, 22050, 30000);
        /* Writes 20001 of the 30000 declared samples, leaving 9999 for the reader to make up. */
        for (i = 0; i < 20001; ++i) PutSample(&w, Speech(speech, i + 9000));
        break;
    case 4:
        PutHeader(&w, 2, 22050, 20000);
        for (i = 0; i < 15000; ++i) {
            PutSample(&w, Speech(speech, i + 40000));
            PutSample(&w, Speech(speech, i + 80000));
        }
        /* Sample 55000 = 40000 + 15000 carries on the first channel, so the data ends with half of
           frame 15000. */
        PutSample(&w, Speech(speech, 55000));
        break;
    case 5:
        PutHeader(&w, 1, 11025, 12000);
        /* Taking every second sample halves the rate, which matches the 11025 Hz in the header. */
        for (i = 0; i < 12000; ++i) PutSample(&w, Speech(speech, 2 * i + 1000));
        PutBytes(&w, "LIST", 4);
        /* The chunk size counts "INFOICMT" (8), the inner size field (4) and the text with its
           zero (6), 18 in all; the final 0x7F lies outside it. */
        PutLe32(&w, 18);
        PutBytes(&w, "INFOICMT", 8);
        PutLe32(&w, 6);
        PutBytes(&w, "robot\0\x7f", 7); /* the comment, then an odd last byte */
        break;
    case 6:
        PutHeader(&w, 1, 8000, 6000);
        for (i = 0; i < 6000; ++i) PutSample(&w, 0);
        break;
    case 7:
        PutHeader(&w, 1, 44100, 30000);
        for (i = 0; i < 30000; ++i) {
            /* Drawn even when the value is replaced below, so the forced peaks do not shift the
               rest of the sequence. */
            int32_t s = Noise(&noise);
            if (i % 997 == 0) s = -32768;
            /* At i = 0 both tests hold and this later one wins, so the first sample is 32767. */
            if (i % 991 == 0) s = 32767;
            PutSample(&w, s);
        }
        break;
    case 8:
        PutHeader(&w, 1, 22050, 0);
        break;
    default:
        /* Nothing has been written yet, so there is no buffer to free. */
        return -1;
    }
    if (w.failed) {
        free(w.data.bytes);
        return -1;
    }
    *out = w.data;
    return 0;
}

/* --- SHA-256 (FIPS 180-4) ----------------------------------------------------- */

static const uint32_t SHA_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers pass constants
   from 2 to 25. */
static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

/* block: [0..63] one 64-byte block, folded into h[0..7]. */
static void ShaBlock(uint32_t h[8], const uint8_t *block)
{
    /* k is the eighth working variable, because h already names the running hash. */
    uint32_t w[64], a, b, c, d, e, f, g, k;
    int t;
    /* The words are big-endian; each byte is widened to unsigned first so that the shift by 24
       cannot overflow a signed int. */
    for (t = 0; t < 16; ++t)
        w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
               (uint32_t)block[4 * t + 2] << 8 | (uint32_t)block[4 * t + 3];
    for (t = 16; t < 64; ++t) {
        const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (t = 0; t < 64; ++t) {
        /* The (e, f, g) term picks f's bit where e has a 1 and g's where it has a 0; the (a, b, c)
           term in t2 is a bitwise majority. Sums wrap modulo 2^32, as the algorithm requires. */
        const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA_K[t] + w[t];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        /* The order matters: each variable is read before it is overwritten, and e takes d + t1
           before d changes. */
        k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

void GoldenSha256Hex(const uint8_t *data, size_t size, char hex[65])
{
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t tail[128];
    /* For 150 bytes full is 128 and rest is 22: two blocks are hashed in place and the remainder
       goes through tail. */
    size_t full = size / 64 * 64, rest = size - full, tailSize, i;
    const uint64_t bits = (uint64_t)size * 8u;

    for (i = 0; i < full; i += 64) ShaBlock(h, data + i);
    /* The rest, a one bit, zeros, and the length in bits (big-endian). */
    memset(tail, 0, sizeof tail);
    /* An empty buffer may have NULL bytes, which memcpy must not be given even for a count of
       zero. */
    if (rest > 0) memcpy(tail, data + full, rest);
    tail[rest] = 0x80;
    /* The padding needs 9 bytes, the 0x80 and an 8-byte length: a rest of 55 fits one block, 56
       needs two. */
    tailSize = rest + 9 <= 64 ? 64 : 128;
    for (i = 0; i < 8; ++i) tail[tailSize - 1 - i] = (uint8_t)(bits >> (8 * i));
    for (i = 0; i < tailSize; i += 64) ShaBlock(h, tail + i);
    for (i = 0; i < 32; ++i) {
        /* Takes each word's bytes from the top down: i = 5 reads h[1] >> 16. */
        const unsigned byte = (h[i / 4] >> (24 - 8 * (i % 4))) & 0xFF;
        hex[2 * i] = "0123456789abcdef"[byte >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[byte & 15];
    }
    hex[64] = '\0';
}

/* --- expected digests --------------------------------------------------------- */

int GoldenExpectedDigest(const GoldenBuffer *digestFile, const char *fileName, char hex[65])
{
    /* The buffer has no terminating zero, so the search is bounded by end instead of using string
       functions. */
    const char *p = (const char *)digestFile->bytes;
    const char *end = p + digestFile->size;
    const size_t nameLength = strlen(fileName);
    while (p < end) {
        const char *lineEnd = memchr(p, '\n', (size_t)(end - p));
        size_t length;
        /* The last line may lack its newline. */
        if (lineEnd == NULL) lineEnd = end;
        length = (size_t)(lineEnd - p);
        if (length > 0 && p[length - 1] == '\r') --length;
        /* HEX, two spaces (or space and '*'), the name */
        if (length == 66 + nameLength && memcmp(p + 66, fileName, nameLength) == 0) {
            /* The exact length test above keeps a name from matching a longer one that starts with
               it: "speech.wav" needs a line of 76 characters. The digits are copied as they stand,
               and the first match wins. */
            memcpy(hex, p, 64);
            hex[64] = '\0';
            return 0;
        }
        p = lineEnd + 1;
    }
    return -1;
}

/* --- files and paths ------------------------------------------------------------ */

wchar_t *GoldenWiden(const char *utf8)
{
    const unsigned char *p = (const unsigned char *)utf8;
    const size_t length = strlen(utf8);
    wchar_t *wide = malloc((length + 1) * sizeof *wide); /* never more units than bytes */
    size_t o = 0;
    if (wide == NULL) return NULL;
    while (*p != 0) {
        uint32_t c = *p++;
        /* Number of continuation bytes implied by the lead byte; -1 rejects a stray continuation
           byte or an invalid lead. */
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        int i;
        if (extra < 0) goto bad;
        /* Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1F, leaving 3, and the loop
           then gives 3 << 6 | 0x29 = 0xE9. */
        if (extra > 0) c &= 0x3Fu >> extra;
        for (i = 0; i < extra; ++i, ++p) {
            /* A sequence cut short meets the terminating zero, which fails this test, so reading
               never runs past the string. */
            if ((*p & 0xC0) != 0x80) goto bad;
            c = c << 6 | (*p & 0x3Fu);
        }
#if WCHAR_MAX <= 0xFFFF
        /* Splits the code point into a surrogate pair: 0x1F600 becomes D83D DE00. */
        if (c >= 0x10000) {
            wide[o++] = (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
            wide[o++] = (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
            continue;
        }
#endif
        wide[o++] = (wchar_t)c;
    }
    wide[o] = 0;
    return wide;
bad:
    free(wide);
    return NULL;
}

char *GoldenNarrow(const wchar_t *wide)
{
    size_t length = 0, o = 0, i;
    char *out;
    while (wide[length] != 0) ++length;
    /* Four bytes is the longest encoding of one unit, plus the final zero. */
    out = malloc(4 * length + 1);
    if (out == NULL) return NULL;
    for (i = 0; i < length; ++i) {
        uint32_t c = (uint32_t)wide[i];
#if WCHAR_MAX <= 0xFFFF
        /* Joins a high and a low surrogate and consumes both; an unpaired one falls through and is
           encoded on its own as three bytes. */
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && (uint32_t)wide[i + 1] >= 0xDC00 &&
            (uint32_t)wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t)wide[i + 1] - 0xDC00);
            ++i;
        }
#endif
        if (c < 0x80) {
            out[o++] = (char)c;
        } else if (c < 0x800) {
            out[o++] = (char)(0xC0 | c >> 6);
            out[o++] = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[o++] = (char)(0xE0 | c >> 12);
            out[o++] = (char)(0x80 | (c >> 6 & 0x3F));
            out[o++] = (char)(0x80 | (c & 0x3F));
        } else {
            out[o++] = (char)(0xF0 | c >> 18);
            out[o++] = (char)(0x80 | (c >> 12 & 0x3F));
            out[o++] = (char)(0x80 | (c >> 6 & 0x3F));
            out[o++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
    return out;
}

#if defined(_WIN32)
/* The converted strings stay allocated, so main may keep pointers to them for the whole run. */
int GoldenWideMain(int argc, wchar_t **wargv, int (*main)(int argc, char **argv))
{
    char **argv = malloc((size_t)(argc + 1) * sizeof *argv);
    int i;
    if (argv == NULL) return 2;
    for (i = 0; i < argc; ++i)
        if ((argv[i] = GoldenNarrow(wargv[i])) == NULL) return 2;
    argv[argc] = NULL;
    return main(argc, argv);
}
#endif

FILE *GoldenOpen(const char *utf8Path, const char *mode)
{
#ifdef _WIN32
    wchar_t *path = GoldenWiden(utf8Path);
    wchar_t *wideMode = GoldenWiden(mode);
    /* If either conversion failed the result is NULL, as for a failed open; free accepts the NULL
       pointer. */
    FILE *file = path != NULL && wideMode != NULL ? _wfopen(path, wideMode) : NULL;
    free(path);
    free(wideMode);
    return file;
#else
    return fopen(utf8Path, mode);
#endif
}

/* An empty file is a success with NULL bytes and size 0. */
int GoldenReadFile(const char *utf8Path, GoldenBuffer *out)
{
    Writer w = {{NULL, 0}, 0, 0};
    uint8_t chunk[65536];
    size_t got;
    FILE *file = GoldenOpen(utf8Path, "rb");
    out->bytes = NULL;
    out->size = 0;
    if (file == NULL) return -1;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) PutBytes(&w, chunk, got);
    /* fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
       apart. */
    if (ferror(file) || w.failed) {
        fclose(file);
        free(w.data.bytes);
        return -1;
    }
    fclose(file);
    *out = w.data;
    return 0;
}

int GoldenWriteFile(const char *utf8Path, const GoldenBuffer *data)
{
    FILE *file = GoldenOpen(utf8Path, "wb");
    int ok;
    if (file == NULL) return -1;
    ok = fwrite(data->bytes, 1, data->size, file) == data->size;
    /* fclose stands first so that it runs even after a short write; errors in buffered data may
       only show up here. */
    ok = fclose(file) == 0 && ok;
    return ok ? 0 : -1;
}

char *GoldenJoin(const char *folder, const char *name)
{
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    const size_t a = strlen(folder), b = strlen(name);
    /* The 2 extra bytes hold the separator and the final zero, which the copy of b + 1 bytes
       brings along. */
    char *path = malloc(a + b + 2);
    if (path == NULL) return NULL;
    memcpy(path, folder, a);
    path[a] = separator;
    memcpy(path + a + 1, name, b + 1);
    return path;
}
