/* SPDX-License-Identifier: MIT */
/* A Windows host, as applications use quorbel.dll: it loads the DLL by name
 * with LoadLibraryW, looks Quorbel up with GetProcAddress, processes files
 * whose names no ANSI code page holds, checks the output against the golden
 * digest, the atomic replace and the failures, ends calls running in a child
 * process with TerminateProcess (while they write, and in their commit), and
 * reads the version block.  It empties its folders first, so that what a
 * failed run left does not decide the next one.
 *
 *   quorbel_windows_host SAMPLE DIGESTS WORKDIR
 *   quorbel_windows_host --call INPUT OUTPUT   one call, the result as exit code
 *   quorbel_windows_host --hold PATH READY     makes PATH marked for deletion,
 *                                              then READY, and waits to be ended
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

/* Number of entries in `folder` that `match` (a FindFirstFileW pattern:
 * "*", ".quorbel-*"); with `remove` set the files among them are deleted,
 * read-only or hidden ones too. */
static int WalkFolder(const char *folder, const char *match, int remove)
{
    char *pattern = Join(folder, match);
    wchar_t *wide = GoldenWiden(pattern);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    int count = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            char *name, *path;
            wchar_t *widePath;
            ++count;
            if (!remove || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            name = GoldenNarrow(found.cFileName);
            path = name != NULL ? Join(folder, name) : NULL;
            widePath = path != NULL ? GoldenWiden(path) : NULL;
            if (widePath != NULL) {
                SetFileAttributesW(widePath, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(widePath);
            }
            free(widePath);
            free(path);
            free(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    free(wide);
    free(pattern);
    return count;
}

/* Number of entries in `folder` whose name starts with ".quorbel-"; with
 * `remove` set they are deleted. */
static int FindTemporaryFiles(const char *folder, int remove) { return WalkFolder(folder, ".quorbel-*", remove); }

static int TemporaryFiles(const char *folder) { return FindTemporaryFiles(folder, 0); }

/* Deletes every file in `folder`, so that a run starts from what an earlier,
 * failed one left behind as from nothing. */
static void EmptyFolder(const char *folder) { WalkFolder(folder, "*", 1); }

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

/* Names of every entry in `folder` but "." and "..", joined by '|' into
 * list[0..size-1]; the number of entries. */
static int ListFolder(const char *folder, char *list, size_t size)
{
    char *pattern = Join(folder, "*");
    wchar_t *wide = GoldenWiden(pattern);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    int count = 0;
    list[0] = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            char *name;
            if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
            name = GoldenNarrow(found.cFileName);
            if (name != NULL && strlen(list) + strlen(name) + 2 < size) {
                if (count > 0) strcat(list, "|");
                strcat(list, name);
            }
            free(name);
            ++count;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    free(wide);
    free(pattern);
    return count;
}

/* 1 when the file at `path` holds exactly bytes[0..size-1]. */
static int Holds(const char *path, const void *bytes, size_t size)
{
    GoldenBuffer data;
    int same;
    if (GoldenReadFile(path, &data) != 0) return 0;
    same = data.size == size && memcmp(data.bytes, bytes, size) == 0;
    GoldenFree(&data);
    return same;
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

/* --- file systems that keep no delete disposition ------------------------------
 * The DLL's import of SetFileInformationByHandle is pointed at a stand-in,
 * as a file system that keeps no disposition answers it. */

typedef BOOL(WINAPI *SetInformationFn)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

/* The import address table slot of `name` from KERNEL32.dll in `module`. */
static void *ImportSlot(HMODULE module, const char *name)
{
    BYTE *base = (BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR *imports = (const IMAGE_IMPORT_DESCRIPTOR *)(base + dir->VirtualAddress);
    for (; dir->Size > 0 && imports->Name != 0; ++imports) {
        const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + imports->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + imports->FirstThunk);
        if (_stricmp((const char *)(base + imports->Name), "KERNEL32.dll") != 0 || imports->OriginalFirstThunk == 0)
            continue;
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            if (strcmp((const char *)((const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name,
                       name) == 0)
                return &slots->u1.Function;
        }
    }
    return NULL;
}

/* Puts `replacement` in `slot`; the function that was there. */
static SetInformationFn PatchSlot(void *slot, SetInformationFn replacement)
{
    SetInformationFn previous;
    DWORD protection;
    VirtualProtect(slot, sizeof replacement, PAGE_READWRITE, &protection);
    memcpy(&previous, slot, sizeof previous);
    memcpy(slot, &replacement, sizeof replacement);
    VirtualProtect(slot, sizeof replacement, protection, &protection);
    return previous;
}

/* No disposition at all. */
static BOOL WINAPI NoDisposition(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind != FileDispositionInfo) return SetFileInformationByHandle(file, kind, info, size);
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

/* A mark that cannot be taken back. */
static BOOL WINAPI DispositionStays(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileDispositionInfo && !((const FILE_DISPOSITION_INFO *)info)->DeleteFile) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

static void WithoutDisposition(HMODULE module, QuorbelFn quorbel, const char *folder, const char *hex)
{
    static const char OLD[] = "older file, kept when the mark stays";
    void *slot = ImportSlot(module, "SetFileInformationByHandle");
    char *input = Join(folder, "säm ple.wav"), *output = Join(folder, "no disposition.wav");
    SetInformationFn kernelCall;
    Check(slot != NULL, "quorbel.dll imports SetFileInformationByHandle from KERNEL32.dll");
    if (slot == NULL) goto done;

    kernelCall = PatchSlot(slot, NoDisposition);
    Remove(output);
    Check(Run(quorbel, input, output) == QUORBEL_OK && HasDigest(output, hex) &&
              Run(quorbel, input, output) == QUORBEL_OK && HasDigest(output, hex) && TemporaryFiles(folder) == 0,
          "no delete disposition: a named temporary file makes and replaces the output");

    PatchSlot(slot, DispositionStays);
    WriteBytes(output, OLD, sizeof OLD);
    Check(Run(quorbel, input, output) == QUORBEL_ERR_OUTPUT_WRITE && Holds(output, OLD, sizeof OLD) &&
              TemporaryFiles(folder) == 0,
          "a disposition that cannot be cleared: QUORBEL_ERR_OUTPUT_WRITE, the older output whole");
    PatchSlot(slot, kernelCall);
done:
    Remove(output);
    free(input);
    free(output);
}

/* --- the delete disposition -------------------------------------------------- */

static BOOL SetDeletePending(HANDLE file, BOOL remove)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

static HANDLE CreateMarkable(const wchar_t *path)
{
    return CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

/* The host itself in another process, with `mode` and the two paths as its
 * arguments. */
static HANDLE StartChild(const char *mode, const char *first, const char *second)
{
    wchar_t *self = malloc(32768 * sizeof *self);
    wchar_t *wideMode = GoldenWiden(mode), *wideFirst = GoldenWiden(first);
    wchar_t *wideSecond = GoldenWiden(second), *line;
    size_t size;
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    if (self == NULL || wideMode == NULL || wideFirst == NULL || wideSecond == NULL ||
        GetModuleFileNameW(NULL, self, 32768) == 0)
        exit(2);
    size = wcslen(self) + wcslen(wideMode) + wcslen(wideFirst) + wcslen(wideSecond) + 16;
    if ((line = malloc(size * sizeof *line)) == NULL) exit(2);
    _snwprintf(line, size, L"\"%ls\" %ls \"%ls\" \"%ls\"", self, wideMode, wideFirst, wideSecond);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "host: cannot start %ls (error %lu)\n", self, (unsigned long)GetLastError());
        exit(2);
    }
    CloseHandle(process.hThread);
    free(self);
    free(line);
    free(wideMode);
    free(wideFirst);
    free(wideSecond);
    return process.hProcess;
}

/* The exit code TerminateProcess gives a child: no result of Quorbel. */
enum { KILLED = 77 };

static DWORD EndChild(HANDLE process)
{
    DWORD code = 0;
    TerminateProcess(process, KILLED);
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

/* 1 when the folder lists `path`.  A file whose delete is pending is
 * listed until its last handle closes, though it cannot be opened (and so
 * has no attributes) any more. */
static int Listed(const char *path)
{
    wchar_t *wide = GoldenWiden(path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    free(wide);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return 1;
}

/* Waits up to `milliseconds` for `path` to be listed (want 1) or gone
 * (want 0); 1 when it was. */
static int AwaitListed(const char *path, int want, int milliseconds)
{
    int waited;
    for (waited = 0; waited < milliseconds; ++waited) {
        if (Listed(path) == want) return 1;
        Sleep(1);
    }
    return Listed(path) == want;
}

/* Whether this system keeps what the library relies on: a file marked for
 * deletion is deleted with its last handle, also when its process is ended
 * with TerminateProcess, and clearing the mark keeps it.  0 with `reason`
 * set where it does not. */
static int DispositionWorks(const char *folder, char *reason, size_t size)
{
    char *path = Join(folder, "marked.probe"), *ready = Join(folder, "marked.ready");
    wchar_t *wide = GoldenWiden(path);
    HANDLE file, again, child;
    int works = 0;
    DeleteFileW(wide);
    file = CreateMarkable(wide);
    if (file == INVALID_HANDLE_VALUE) {
        snprintf(reason, size, "cannot create %s (error %lu)", path, (unsigned long)GetLastError());
        goto done;
    }
    if (!SetDeletePending(file, TRUE)) {
        snprintf(reason, size, "SetFileInformationByHandle(FileDispositionInfo) is refused (error %lu)",
                 (unsigned long)GetLastError());
        CloseHandle(file);
        DeleteFileW(wide);
        goto done;
    }
    /* Windows refuses every new open of a file whose delete is pending. */
    again = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                        OPEN_EXISTING, 0, NULL);
    if (again != INVALID_HANDLE_VALUE) {
        printf("note: a file whose delete is pending opens again here; Windows refuses it\n");
        CloseHandle(again);
    }
    SetDeletePending(file, FALSE);
    CloseHandle(file);
    if (!Listed(path)) {
        snprintf(reason, size, "a cleared delete disposition still deletes the file");
        goto done;
    }
    file = CreateFileW(wide, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE || !SetDeletePending(file, TRUE)) {
        snprintf(reason, size, "the cleared file cannot be marked again (error %lu)", (unsigned long)GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(wide);
        goto done;
    }
    CloseHandle(file);
    if (Listed(path)) {
        snprintf(reason, size, "a file marked for deletion outlives its last handle");
        DeleteFileW(wide);
        goto done;
    }
    /* The child makes `ready` once its file is marked. */
    Remove(ready);
    child = StartChild("--hold", path, ready);
    if (!AwaitListed(ready, 1, 20000)) {
        EndChild(child);
        snprintf(reason, size, "the child process made no marked file");
        goto done;
    }
    EndChild(child);
    Remove(ready);
    if (!AwaitListed(path, 0, 1000)) {
        snprintf(reason, size, "a marked file outlives its process ended with TerminateProcess");
        DeleteFileW(wide);
        goto done;
    }
    works = 1;
done:
    free(wide);
    free(ready);
    free(path);
    return works;
}

/* `copies` times the speech's samples under one canonical header. */
static GoldenBuffer LongInput(const GoldenBuffer *speech, unsigned copies)
{
    const size_t body = speech->size - 44;
    const uint32_t dataSize = (uint32_t)(body * copies), riffSize = 36u + dataSize;
    GoldenBuffer out;
    unsigned i;
    out.size = 44 + body * copies;
    out.bytes = malloc(out.size);
    if (out.bytes == NULL) exit(2);
    memcpy(out.bytes, speech->bytes, 44);
    for (i = 0; i < 4; ++i) {
        out.bytes[4 + i] = (uint8_t)(riffSize >> (8 * i));
        out.bytes[40 + i] = (uint8_t)(dataSize >> (8 * i));
    }
    for (i = 0; i < copies; ++i) memcpy(out.bytes + 44 + body * i, speech->bytes + 44, body);
    return out;
}

static double Seconds(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* The size of the first file `pattern` (wide, with its folder) matches; -1
 * when none does. */
static long long MatchSize(const wchar_t *pattern)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    FindClose(search);
    return ((long long)found.nFileSizeHigh << 32) | found.nFileSizeLow;
}

/* 1 when every temporary file in `folder` hashes to `hex` (or is gone by
 * the time it is read). */
static int TemporaryFilesHold(const char *folder, const char *hex)
{
    char *pattern = Join(folder, ".quorbel-*");
    wchar_t *wide = GoldenWiden(pattern);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    int all = 1;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            char *name = GoldenNarrow(found.cFileName), *path = name != NULL ? Join(folder, name) : NULL;
            /* A file still marked may go meanwhile. */
            all = all && path != NULL && (HasDigest(path, hex) || !Listed(path));
            free(path);
            free(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    free(wide);
    free(pattern);
    return all;
}

/* Calls on the speech in a child process, each ended with TerminateProcess
 * the moment its temporary file holds the whole output: in the commit, from
 * the last write to the rename over the older file, or just after it.  The
 * moment is a race, so calls are repeated until LANDINGS of them were ended
 * there (at most ATTEMPTS calls).  The output must then be the older file or
 * the new one, never neither; besides it and the input the folder may hold
 * only the complete new output under its temporary name (the kill came
 * after the file was unmarked and before the rename, and the older output
 * is whole). */
enum { LANDINGS = 16, ATTEMPTS = 400, SPREAD_US = 25, SPREAD_STEPS = 16 };

static void KilledInTheCommit(QuorbelFn quorbel, const GoldenBuffer *speech, const char *folder)
{
    static const char OLD[] = "older file, kept when the commit is ended";
    char *input = Join(folder, "speech.wav"), *output = Join(folder, "committed.wav");
    char *pattern = Join(folder, ".quorbel-*"), expected[65], list[512];
    wchar_t *widePattern = GoldenWiden(pattern);
    long long size;
    int attempt, landed = 0, keptOld = 0, unmarked = 0, gotNew = 0, clean = 1;

    WriteBytes(input, speech->bytes, speech->size);
    Remove(output);
    {
        GoldenBuffer whole;
        Check(Run(quorbel, input, output) == QUORBEL_OK && GoldenReadFile(output, &whole) == 0,
              "a call to compare the calls ended in their commit with");
        GoldenSha256Hex(whole.bytes, whole.size, expected);
        size = (long long)whole.size;
        GoldenFree(&whole);
    }

    for (attempt = 0; attempt < ATTEMPTS && landed < LANDINGS; ++attempt) {
        HANDLE child;
        DWORD code;
        int full = 0, waited, entries, leftovers, old, fresh;
        WriteBytes(output, OLD, sizeof OLD);
        child = StartChild("--call", input, output);
        while (!full && WaitForSingleObject(child, 0) == WAIT_TIMEOUT) full = MatchSize(widePattern) == size;
        /* The commit takes a few system calls: successive calls are ended
         * later and later in it, SPREAD_US microseconds apart. */
        if (full) {
            const double until = Seconds() + 1e-6 * SPREAD_US * (attempt % SPREAD_STEPS);
            while (Seconds() < until) {
            }
        }
        code = EndChild(child);
        /* A file still marked goes with the child's last handle, just
         * after the process is signalled; an unmarked one stays. */
        for (waited = 0; waited < 200 && TemporaryFiles(folder) > 0; ++waited) Sleep(1);
        entries = ListFolder(folder, list, sizeof list);
        leftovers = TemporaryFiles(folder);
        old = Holds(output, OLD, sizeof OLD);
        fresh = HasDigest(output, expected);
        if (!(old || fresh) || entries != 2 + leftovers ||
            (leftovers > 0 && !(old && leftovers == 1 && TemporaryFilesHold(folder, expected)))) {
            printf("     call %d (%s, exit code %lu): %s\n", attempt, full ? "ended in the commit" : "not ended there",
                   (unsigned long)code, list);
            clean = 0;
            EmptyFolder(folder);
            WriteBytes(input, speech->bytes, speech->size);
        }
        FindTemporaryFiles(folder, 1);
        if (full && code == KILLED) {
            ++landed;
            if (old && leftovers > 0)
                ++unmarked;
            if (old)
                ++keptOld;
            else
                ++gotNew;
        }
    }
    Check(clean, "a call ended in its commit leaves the older output whole or the new one, never neither");
    {
        char what[160];
        snprintf(what, sizeof what,
                 "%d calls ended in the commit in %d (%d left the older output, %d of them with the new one under its temporary name; "
                 "%d the new output)",
                 landed, attempt, keptOld, unmarked, gotNew);
        Check(landed >= LANDINGS, what);
    }
    Remove(input);
    Remove(output);
    free(widePattern);
    free(pattern);
    free(input);
    free(output);
}

/* Calls on a long input in a child process, ended with TerminateProcess at
 * moments spread over the call once its temporary file is there: the folder
 * then holds the input and the output alone, the output is the older file
 * or, where the call had finished, the complete new one. */
enum { KILLS = 12 };

static void KilledCalls(QuorbelFn quorbel, const GoldenBuffer *speech, const char *workdir)
{
    static const char OLD[] = "older file, kept when the call is ended";
    char *folder = Join(workdir, "killed calls"), *input, *output, *reference;
    char reason[256], expected[65], list[512];
    GoldenBuffer longInput;
    double seconds;
    int kill, clean = 1, during = 0;

    MakeFolder(folder);
    EmptyFolder(folder);
    if (!DispositionWorks(folder, reason, sizeof reason)) {
        printf("skip a call ended with TerminateProcess: %s\n", reason);
        free(folder);
        return;
    }
    FindTemporaryFiles(folder, 1);
    input = Join(folder, "long input.wav");
    output = Join(folder, "out.wav");
    reference = Join(workdir, "killed calls reference.wav");
    longInput = LongInput(speech, 60);
    WriteBytes(input, longInput.bytes, longInput.size);
    GoldenFree(&longInput);
    Remove(output);

    seconds = Seconds();
    Check(Run(quorbel, input, reference) == QUORBEL_OK, "a long call to compare the ended ones with");
    seconds = Seconds() - seconds;
    {
        GoldenBuffer whole;
        if (GoldenReadFile(reference, &whole) != 0) exit(2);
        GoldenSha256Hex(whole.bytes, whole.size, expected);
        GoldenFree(&whole);
    }
    Remove(reference);

    for (kill = 0; kill < KILLS; ++kill) {
        /* From just after the file is made (and marked, one system call
         * later) to 90 % of the whole call. */
        const DWORD delay = 5 + (DWORD)(seconds * 1000.0 * 0.9 * kill / (KILLS - 1));
        HANDLE child;
        DWORD code;
        int seen, waited, entries, old;
        WriteBytes(output, OLD, sizeof OLD);
        child = StartChild("--call", input, output);
        for (seen = 0; !seen && WaitForSingleObject(child, 0) == WAIT_TIMEOUT;) {
            seen = TemporaryFiles(folder) > 0;
            if (!seen) Sleep(0);
        }
        if (seen) Sleep(delay);
        code = EndChild(child);
        /* The system deletes the file when the child's handles are closed,
         * which may come just after the process is signalled. */
        for (waited = 0; waited < 1000 && TemporaryFiles(folder) > 0; ++waited) Sleep(1);
        entries = ListFolder(folder, list, sizeof list);
        old = Holds(output, OLD, sizeof OLD);
        if (entries != 2 || !(old || HasDigest(output, expected))) {
            printf("     after %lu ms (exit code %lu): %s\n", (unsigned long)delay, (unsigned long)code, list);
            clean = 0;
            FindTemporaryFiles(folder, 1);
        }
        if (seen && code == KILLED && old) ++during;
    }
    Check(clean, "a call ended with TerminateProcess leaves no file and the older output whole");
    {
        char what[128];
        snprintf(what, sizeof what, "%d of %d calls were ended while writing (%.0f ms a call)", during, KILLS,
                 seconds * 1000.0);
        Check(during >= KILLS / 2, what);
    }
    Remove(input);
    Remove(output);
    KilledInTheCommit(quorbel, speech, folder);
    free(input);
    free(output);
    free(reference);
    free(folder);
}

/* The children. */
static int ChildCall(const wchar_t *input, const wchar_t *output)
{
    HMODULE module = LoadLibraryW(L"quorbel.dll");
    QuorbelFn quorbel = module != NULL ? (QuorbelFn)(void (*)(void))GetProcAddress(module, "Quorbel") : NULL;
    if (quorbel == NULL) return 2;
    _wfreopen(L"NUL", L"w", stdout);
    return quorbel(input, output);
}

static int ChildHold(const wchar_t *path, const wchar_t *ready)
{
    HANDLE file = CreateMarkable(path), done;
    if (file == INVALID_HANDLE_VALUE || !SetDeletePending(file, TRUE)) return 2;
    done = CreateFileW(ready, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (done == INVALID_HANDLE_VALUE) return 2;
    CloseHandle(done);
    Sleep(60000);
    return 0;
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
    EmptyFolder(folder);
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

    WithoutDisposition(module, quorbel, folder, expected);
    KilledCalls(quorbel, &speech, argv[3]);

    printf("host: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

/* Wide arguments, so that no path goes through the ANSI code page. */
int wmain(int argc, wchar_t **wargv)
{
    if (argc == 4 && wcscmp(wargv[1], L"--call") == 0) return ChildCall(wargv[2], wargv[3]);
    if (argc == 4 && wcscmp(wargv[1], L"--hold") == 0) return ChildHold(wargv[2], wargv[3]);
    return GoldenWideMain(argc, wargv, Main);
}
