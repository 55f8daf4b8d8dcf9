/* A Windows host, as applications use quorbel.dll: it loads the DLL by name
 * with LoadLibraryW, looks Quorbel up with GetProcAddress, processes files
 * whose names no ANSI code page holds, checks the output against the golden
 * digest, the atomic replace and the failures, and reads the version block.
 *
 *   quorbel_windows_host SAMPLE DIGESTS WORKDIR
 *
 * quorbel.dll must stand beside the program.  Plain C99. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "golden_cases.h"
#include "quorbel.h"

static int passed, failed;

static void Check(int ok, const char *what)
{
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok)
        ++passed;
    else
        ++failed;
}

/* --- the DLL itself ---------------------------------------------------------- */

/* The names in the module's export directory, as the loader sees them. */
static void CheckExports(HMODULE module)
{
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *exports = (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
    Check(dir->Size > 0 && exports->NumberOfFunctions == 1 && exports->NumberOfNames == 1 &&
              strcmp((const char *)(base + names[0]), "Quorbel") == 0,
          "the DLL exports exactly one name, Quorbel");
}

static void CheckVersionBlock(HMODULE module)
{
    wchar_t path[MAX_PATH];
    DWORD ignored, size;
    void *block;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    struct { WORD language, codePage; } *translation = NULL;
    wchar_t query[64];
    wchar_t *text = NULL;

    GetModuleFileNameW(module, path, MAX_PATH);
    size = GetFileVersionInfoSizeW(path, &ignored);
    block = size > 0 ? malloc(size) : NULL;
    if (block == NULL || !GetFileVersionInfoW(path, 0, size, block)) {
        Check(0, "the DLL has a version block");
        free(block);
        return;
    }
    Check(VerQueryValueW(block, L"\\", (void **)&fixed, &length) && length >= sizeof *fixed &&
              fixed->dwSignature == 0xFEEF04BD && fixed->dwFileVersionMS == 0x00010000 &&
              fixed->dwFileVersionLS == 0x00000001 && fixed->dwProductVersionMS == 0x00010000 &&
              fixed->dwProductVersionLS == 0x00000001,
          "fixed file and product version 1.0.0.1");
    if (!VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void **)&translation, &length) || length < 4) {
        Check(0, "the version block names its language");
        free(block);
        return;
    }
    _snwprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation->language,
             translation->codePage);
    Check(VerQueryValueW(block, query, (void **)&text, &length) && wcscmp(text, L"1.0.0.1") == 0,
          "FileVersion string 1.0.0.1");
    _snwprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
             translation->codePage);
    Check(VerQueryValueW(block, query, (void **)&text, &length) && wcscmp(text, L"1.0.0.1") == 0,
          "ProductVersion string 1.0.0.1");
    free(block);
}

/* --- files ------------------------------------------------------------------ */

static char *Join(const char *folder, const char *name)
{
    char *path = GoldenJoin(folder, name);
    if (path == NULL) exit(2);
    return path;
}

static int Run(QuorbelFn quorbel, const char *input, const char *output)
{
    wchar_t *in = GoldenWiden(input), *out = GoldenWiden(output);
    int result, why;
    if (in == NULL || out == NULL) exit(2);
    fflush(stdout);
    result = quorbel(in, out);
    why = errno;
    fflush(stdout);
    free(in);
    free(out);
    errno = why;
    return result;
}

/* 1 when the file at `path` hashes to `hex`. */
static int HasDigest(const char *path, const char *hex)
{
    GoldenBuffer data;
    char actual[65];
    if (GoldenReadFile(path, &data) != 0) return 0;
    GoldenSha256Hex(data.bytes, data.size, actual);
    GoldenFree(&data);
    return strcmp(actual, hex) == 0;
}

static int Exists(const char *path)
{
    wchar_t *wide = GoldenWiden(path);
    const DWORD attributes = GetFileAttributesW(wide);
    free(wide);
    return attributes != INVALID_FILE_ATTRIBUTES;
}

/* Number of entries in `folder` whose name starts with ".quorbel-". */
static int TemporaryFiles(const char *folder)
{
    char *pattern = Join(folder, ".quorbel-*");
    wchar_t *wide = GoldenWiden(pattern);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    int count = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do ++count;
        while (FindNextFileW(search, &found));
        FindClose(search);
    }
    free(wide);
    free(pattern);
    return count;
}

static void Remove(const char *path)
{
    wchar_t *wide = GoldenWiden(path);
    DeleteFileW(wide);
    free(wide);
}

static void MakeFolder(const char *path)
{
    wchar_t *wide = GoldenWiden(path);
    if (!CreateDirectoryW(wide, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "host: cannot create %s\n", path);
        exit(2);
    }
    free(wide);
}

static void WriteBytes(const char *path, const void *bytes, size_t size)
{
    GoldenBuffer data;
    data.bytes = (uint8_t *)bytes;
    data.size = size;
    if (GoldenWriteFile(path, &data) != 0) {
        fprintf(stderr, "host: cannot write %s\n", path);
        exit(2);
    }
}

/* Several calls at once, each into its own output in one folder: the
 * temporary names must not collide. */
enum { THREADS = 8 };

typedef struct {
    QuorbelFn quorbel;
    wchar_t *input, *output;
    int result;
} ThreadCall;

static DWORD WINAPI RunThreadCall(void *argument)
{
    ThreadCall *call = argument;
    call->result = call->quorbel(call->input, call->output);
    return 0;
}

static int RunAtOnce(QuorbelFn quorbel, const char *input, const char *folder, const char *hex)
{
    ThreadCall calls[THREADS];
    HANDLE threads[THREADS];
    char *outputs[THREADS];
    int i, ok = 1;
    fflush(stdout);
    for (i = 0; i < THREADS; ++i) {
        char name[32];
        snprintf(name, sizeof name, "thread %d.wav", i);
        outputs[i] = Join(folder, name);
        calls[i].quorbel = quorbel;
        calls[i].input = GoldenWiden(input);
        calls[i].output = GoldenWiden(outputs[i]);
        calls[i].result = -1;
        threads[i] = CreateThread(NULL, 0, RunThreadCall, &calls[i], 0, NULL);
        if (threads[i] == NULL) exit(2);
    }
    WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
    fflush(stdout);
    for (i = 0; i < THREADS; ++i) {
        CloseHandle(threads[i]);
        ok = ok && calls[i].result == QUORBEL_OK && HasDigest(outputs[i], hex);
        Remove(outputs[i]);
        free(calls[i].input);
        free(calls[i].output);
        free(outputs[i]);
    }
    return ok;
}

static int Main(int argc, char **argv)
{
    HMODULE module;
    QuorbelFn quorbel;
    GoldenBuffer speech, digests;
    char expected[65];
    char *folder, *input, *output, *inPlace, *missing, *shortInput, *noFolder;
    static const char OLD[] = "older file, kept on failure";

    if (argc != 4) {
        fprintf(stderr, "usage: quorbel_windows_host SAMPLE DIGESTS WORKDIR\n");
        return 2;
    }
    if (GoldenReadFile(argv[1], &speech) != 0 || GoldenReadFile(argv[2], &digests) != 0 ||
        GoldenExpectedDigest(&digests, "speech.out.wav", expected) != 0) {
        fprintf(stderr, "host: cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }

    /* By name, as a host finds it: beside the program. */
    module = LoadLibraryW(L"quorbel.dll");
    Check(module != NULL, "LoadLibraryW(L\"quorbel.dll\")");
    if (module == NULL) return 1;
    quorbel = (QuorbelFn)(void (*)(void))GetProcAddress(module, "Quorbel");
    Check(quorbel != NULL, "GetProcAddress(\"Quorbel\")");
    if (quorbel == NULL) return 1;
    Check(GetProcAddress(module, "_Quorbel@8") == NULL && GetProcAddress(module, "Quorbel@8") == NULL,
          "no decorated name");
    CheckExports(module);
    CheckVersionBlock(module);

    /* Names outside every ANSI code page: Latin, CJK and, in the output,
     * a character beyond the BMP (a UTF-16 surrogate pair). */
    folder = Join(argv[3], "ünï 日本");
    MakeFolder(folder);
    input = Join(folder, "säm ple.wav");
    output = Join(folder, "röbot \xF0\x9F\xA4\x96.wav");
    WriteBytes(input, speech.bytes, speech.size);
    Remove(output);
    Check(Run(quorbel, input, output) == QUORBEL_OK && HasDigest(output, expected),
          "non-ASCII paths: 999 and the golden output");

    WriteBytes(output, OLD, sizeof OLD);
    Check(Run(quorbel, input, output) == QUORBEL_OK && HasDigest(output, expected),
          "an existing output is replaced");

    inPlace = Join(folder, "in place.wav");
    WriteBytes(inPlace, speech.bytes, speech.size);
    Check(Run(quorbel, inPlace, inPlace) == QUORBEL_OK && HasDigest(inPlace, expected),
          "input and output the same file: processed in place");

    Check(Run(quorbel, input, "NUL") == QUORBEL_OK, "output to the NUL device");

    Check(RunAtOnce(quorbel, input, folder, expected), "8 calls on 8 threads at once: the same bytes");

    /* Failures leave the older output as it was. */
    WriteBytes(output, OLD, sizeof OLD);
    missing = Join(folder, "missing.wav");
    Check(Run(quorbel, missing, output) == QUORBEL_ERR_INPUT_OPEN && errno == ENOENT,
          "missing input: QUORBEL_ERR_INPUT_OPEN, ENOENT");
    Check(Run(quorbel, folder, output) == QUORBEL_ERR_INPUT_OPEN && errno == EISDIR,
          "a folder as input: QUORBEL_ERR_INPUT_OPEN, EISDIR");
    Check(Run(quorbel, "NUL", output) == QUORBEL_ERR_INPUT_OPEN && errno == EINVAL,
          "a device as input: QUORBEL_ERR_INPUT_OPEN, EINVAL");
    shortInput = Join(folder, "short.wav");
    WriteBytes(shortInput, speech.bytes, 43);
    Check(Run(quorbel, shortInput, output) == QUORBEL_ERR_INPUT_FORMAT,
          "a 43-byte input: QUORBEL_ERR_INPUT_FORMAT");
    noFolder = Join(folder, "no such folder\\out.wav");
    Check(Run(quorbel, input, noFolder) == QUORBEL_ERR_OUTPUT_OPEN && errno == ENOENT && !Exists(noFolder),
          "output in a missing folder: QUORBEL_ERR_OUTPUT_OPEN, ENOENT");
    Check(Run(quorbel, input, folder) == QUORBEL_ERR_OUTPUT_OPEN && errno == EISDIR,
          "a folder as output: QUORBEL_ERR_OUTPUT_OPEN, EISDIR");
    {
        GoldenBuffer kept;
        Check(GoldenReadFile(output, &kept) == 0 && kept.size == sizeof OLD &&
                  memcmp(kept.bytes, OLD, sizeof OLD) == 0,
              "the older output is untouched after the failures");
        GoldenFree(&kept);
    }
    Check(TemporaryFiles(folder) == 0 && TemporaryFiles(".") == 0, "no temporary file is left behind");

    printf("host: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

/* Wide arguments, so that no path goes through the ANSI code page. */
int wmain(int argc, wchar_t **wargv)
{
    char **argv = malloc((size_t)(argc + 1) * sizeof *argv);
    int i;
    if (argv == NULL) return 2;
    for (i = 0; i < argc; ++i)
        if ((argv[i] = GoldenNarrow(wargv[i])) == NULL) return 2;
    argv[argc] = NULL;
    return Main(argc, argv);
}
