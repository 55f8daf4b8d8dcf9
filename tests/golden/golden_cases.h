/* SPDX-License-Identifier: MIT */
/* The golden cases: a fixed set of WAVE inputs built from the speech sample
 * with integer arithmetic only, so that every platform builds the same bytes,
 * and the helpers the golden programs share (SHA-256, whole-file I/O and
 * UTF-8 paths that work on POSIX and Windows alike).  Plain C99. */
#ifndef QUORBEL_GOLDEN_CASES_H
#define QUORBEL_GOLDEN_CASES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

typedef struct {
    uint8_t *bytes; /* owned, malloc'd */
    size_t size;
} GoldenBuffer;

void GoldenFree(GoldenBuffer *buffer);

/* --- the cases ------------------------------------------------------------ */

enum { GOLDEN_CASE_COUNT = 9 };

/* Name of case `index` (0..GOLDEN_CASE_COUNT-1), e.g. "speech"; its input is
 * written as NAME.wav and its output as NAME.out.wav. */
const char *GoldenCaseName(int index);

/* Builds the input file of case `index` from `speech`, the bytes of the
 * speech sample (a canonical mono 16-bit WAVE).  Returns 0 on success. */
int GoldenBuildCase(int index, const GoldenBuffer *speech, GoldenBuffer *out);

/* --- SHA-256 ---------------------------------------------------------------- */

/* hex: [0..64] lower-case digest of data[0..size-1], zero-terminated. */
void GoldenSha256Hex(const uint8_t *data, size_t size, char hex[65]);

/* --- expected digests ------------------------------------------------------- */

/* The digest file holds lines "HEX  FILENAME" as sha256sum writes them.
 * Looks up `fileName`; returns 0 and fills hex, or -1 if it is not listed. */
int GoldenExpectedDigest(const GoldenBuffer *digestFile, const char *fileName, char hex[65]);

/* --- files and paths ---------------------------------------------------------
 * Paths are UTF-8 strings here; on Windows they are opened through the wide
 * file functions, so any name works. */

/* A zero-terminated wide copy of a UTF-8 path (UTF-32 where wchar_t has 32
 * bits, UTF-16 on Windows); malloc'd, NULL on bad UTF-8 or no memory. */
wchar_t *GoldenWiden(const char *utf8);

/* A zero-terminated UTF-8 copy of a wide string; malloc'd. */
char *GoldenNarrow(const wchar_t *wide);

#if defined(_WIN32)
/* A wmain's arguments made UTF-8 and handed to `main`: no path goes through
 * the ANSI code page.  2 when they cannot be converted. */
int GoldenWideMain(int argc, wchar_t **wargv, int (*main)(int argc, char **argv));
#endif

/* fopen for a UTF-8 path. */
FILE *GoldenOpen(const char *utf8Path, const char *mode);

int GoldenReadFile(const char *utf8Path, GoldenBuffer *out);   /* 0 on success */
int GoldenWriteFile(const char *utf8Path, const GoldenBuffer *data);

/* malloc'd "a/b" (with the platform's separator). */
char *GoldenJoin(const char *folder, const char *name);

#endif /* QUORBEL_GOLDEN_CASES_H */
