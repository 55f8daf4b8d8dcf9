/* SPDX-License-Identifier: MIT */
/* The golden test: runs every golden case through the library, loaded at run
 * time as a host loads it, and compares the SHA-256 digests of each input and
 * output with the recorded ones.  Every platform must write the same bytes.
 *
 *   quorbel_golden LIBRARY SAMPLE DIGESTS WORKDIR
 *   quorbel_golden --write LIBRARY SAMPLE DIGESTS WORKDIR   (records DIGESTS)
 *
 * SAMPLE is samples/speech.wav; DIGESTS is tests/golden/expected.sha256, in
 * sha256sum's format.  Plain C99. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "golden_cases.h"
#include "quorbel.h"

/* Drives the golden run: Main reads the sample, reads the digest list or opens it for writing, and
   has the library loaded and its Quorbel entry point looked up by name. RunCase then takes each
   case in turn: it writes the input file, calls the library on it, hashes input and output, and
   compares the digests or records them. A mismatch is counted and the run goes on, ending with
   exit code 1, while a setup problem ends it with 2. */
static QuorbelFn LoadQuorbel(const char *library)
{
    QuorbelFn quorbel = NULL;
#ifdef _WIN32
    wchar_t *path = GoldenWiden(library);
    HMODULE module = path != NULL ? LoadLibraryW(path) : NULL;
    free(path);
    if (module == NULL) {
        fprintf(stderr, "golden: cannot load %s (error %lu)\n", library, (unsigned long)GetLastError());
        return NULL;
    }
    quorbel = (QuorbelFn)(void (*)(void))GetProcAddress(module, "Quorbel");
#else
    /* RTLD_NOW resolves the library's symbols here, so a missing dependency is reported at load
       time and not in the middle of a case. */
    void *module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "golden: %s\n", dlerror());
        return NULL;
    }
    *(void **)&quorbel = dlsym(module, "Quorbel");
#endif
    /* Reached on both platforms when the library loaded but the lookup gave NULL; the caller gets
       that NULL. */
    if (quorbel == NULL) fprintf(stderr, "golden: %s has no Quorbel\n", library);
    return quorbel; /* the library stays loaded until the program ends */
}

/* Runs one case; returns 1 when it matches (or was recorded), else 0. */
static int RunCase(QuorbelFn quorbel, int index, const GoldenBuffer *speech, const GoldenBuffer *digests,
                   const char *work, FILE *record)
{
    const char *name = GoldenCaseName(index);
    /* The longest case name has 14 characters, so with ".out.wav" and the final zero a name takes
       23 of the 64 bytes. */
    char inName[64], outName[64], inHex[65], outHex[65], expectedIn[65], expectedOut[65];
    char *inPath, *outPath;
    wchar_t *wideIn, *wideOut;
    GoldenBuffer input, output;
    int result, ok = 1;

    snprintf(inName, sizeof inName, "%s.wav", name);
    snprintf(outName, sizeof outName, "%s.out.wav", name);
    inPath = GoldenJoin(work, inName);
    outPath = GoldenJoin(work, outName);
    wideIn = inPath != NULL ? GoldenWiden(inPath) : NULL;
    wideOut = outPath != NULL ? GoldenWiden(outPath) : NULL;
    /* The order of the tests matters: a non-NULL wideIn implies a non-NULL inPath, so
       GoldenWriteFile gets a real path, and input is built before it is written. */
    if (wideIn == NULL || wideOut == NULL || GoldenBuildCase(index, speech, &input) != 0 ||
        GoldenWriteFile(inPath, &input) != 0) {
        fprintf(stderr, "FAIL %s: cannot prepare the input in %s\n", name, work);
        /* Ends the whole run, since a bad work folder or lack of memory says nothing about the
           library. */
        exit(2);
    }
    GoldenSha256Hex(input.bytes, input.size, inHex);
    /* Without this an output left by an earlier run could be hashed as if this call had written
       it. The result is ignored because the file often does not exist. */
    remove(outPath);

    /* Gets the earlier result lines out before the call, so they are not lost if the library ends
       the process. */
    fflush(stdout);
    result = quorbel(wideIn, wideOut);
    fflush(stdout);
    if (result != QUORBEL_OK) {
        printf("FAIL %s: Quorbel returned %d (%s)\n", name, result, QuorbelResultText(result));
        ok = 0;
    } else if (GoldenReadFile(outPath, &output) != 0) {
        printf("FAIL %s: cannot read %s\n", name, outPath);
        ok = 0;
    } else {
        GoldenSha256Hex(output.bytes, output.size, outHex);
        GoldenFree(&output);
        if (record != NULL) {
            /* The digest takes 64 characters and the spaces 2, which puts the name at offset 66,
               where GoldenExpectedDigest looks for it. A case that failed above records no lines. */
            fprintf(record, "%s  %s\n%s  %s\n", inHex, inName, outHex, outName);
        } else if (GoldenExpectedDigest(digests, inName, expectedIn) != 0 ||
                   GoldenExpectedDigest(digests, outName, expectedOut) != 0) {
            printf("FAIL %s: no digest recorded\n", name);
            ok = 0;
        } else {
            /* Input and output are checked separately and both can be reported: a wrong input
               points to the case builder, a wrong output alone to the library. */
            if (strcmp(inHex, expectedIn) != 0) {
                printf("FAIL %s: input %s, expected %s (the case is built differently here)\n", name, inHex,
                       expectedIn);
                ok = 0;
            }
            if (strcmp(outHex, expectedOut) != 0) {
                printf("FAIL %s: output %s, expected %s\n", name, outHex, expectedOut);
                ok = 0;
            }
        }
    }
    if (ok) printf("ok   %s (%lu bytes in)\n", name, (unsigned long)input.size);
    GoldenFree(&input);
    free(wideIn);
    free(wideOut);
    free(inPath);
    free(outPath);
    return ok;
}

static int Main(int argc, char **argv)
{
    /* 0 or 1, used below as the shift of the arguments: LIBRARY is argv[1] in a normal run and
       argv[2] after --write. */
    const int write = argc == 6 && strcmp(argv[1], "--write") == 0;
    const char *library, *samplePath, *digestPath, *work;
    /* digests starts empty because it is not read when recording, yet it is freed at the end
       either way. */
    GoldenBuffer speech, digests = {NULL, 0};
    FILE *record = NULL;
    QuorbelFn quorbel;
    int i, passed = 0, failed = 0;

    /* Six arguments without --write in front are refused too. */
    if (argc != 5 && !write) {
        fprintf(stderr, "usage: quorbel_golden [--write] LIBRARY SAMPLE DIGESTS WORKDIR\n");
        return 2;
    }
    library = argv[1 + write];
    samplePath = argv[2 + write];
    digestPath = argv[3 + write];
    work = argv[4 + write];

    if (GoldenReadFile(samplePath, &speech) != 0) {
        fprintf(stderr, "golden: cannot read %s\n", samplePath);
        return 2;
    }
    if (write) {
        /* Binary mode keeps the line ends as a bare newline on Windows, so the list has the same
           bytes wherever it is recorded. */
        record = GoldenOpen(digestPath, "wb");
        if (record == NULL) {
            fprintf(stderr, "golden: cannot write %s\n", digestPath);
            return 2;
        }
    } else if (GoldenReadFile(digestPath, &digests) != 0) {
        fprintf(stderr, "golden: cannot read %s\n", digestPath);
        return 2;
    }
    quorbel = LoadQuorbel(library);
    if (quorbel == NULL) return 2;

    for (i = 0; i < GOLDEN_CASE_COUNT; ++i) {
        if (RunCase(quorbel, i, &speech, &digests, work, record))
            ++passed;
        else
            ++failed;
    }
    /* Closing flushes the buffered lines, so a full disk may only be noticed here; without the
       check an incomplete list would count as recorded. */
    if (record != NULL && fclose(record) != 0) {
        fprintf(stderr, "golden: cannot write %s\n", digestPath);
        return 2;
    }
    printf("golden: %d passed, %d failed\n", passed, failed);
    GoldenFree(&speech);
    GoldenFree(&digests);
    return failed == 0 ? 0 : 1;
}

#ifdef _WIN32
/* Wide arguments, so that no path goes through the ANSI code page. */
int wmain(int argc, wchar_t **wargv) { return GoldenWideMain(argc, wargv, Main); }
#else
int main(int argc, char **argv) { return Main(argc, argv); }
#endif
