// SPDX-License-Identifier: MIT
// File access on Windows: the caller's UTF-16 paths go to the wide file
// functions as they are (no code page is involved, so every name the system
// can hold works), the input checks the effect needs, and an atomic replace
// through a temporary file in the output's folder renamed over the output
// with MoveFileExW.  The temporary file is
// marked for deletion from the moment it is made until it is complete, so
// that the system removes it with the last handle of a process that dies
// during the call.
#include "effect/file_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "quorbel.h"

namespace quorbel {

static size_t WideLength(const wchar_t *s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The errno value closest to a Win32 error code.
static int ErrnoFromWin32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return EINVAL;
    default:
        return EIO;
    }
}

int ToNativePath(const wchar_t *wide, NativePath *path) {
    path->bytes = nullptr;
    if (wide == nullptr) return QUORBEL_ERR_NULL_PATH;
    const size_t units = WideLength(wide) + 1;
    wchar_t *copy = static_cast<wchar_t *>(std::malloc(units * sizeof(wchar_t)));
    if (copy == nullptr) return QUORBEL_ERR_NO_MEMORY;
    std::memcpy(copy, wide, units * sizeof(wchar_t));
    path->bytes = copy;
    return QUORBEL_OK;
}

void FreeNativePath(NativePath *path) {
    std::free(path->bytes);
    path->bytes = nullptr;
}

static HANDLE HandleOf(FILE *file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

int OpenInput(const NativePath &path, long minimumSize, FILE **file) {
    *file = nullptr;
    const DWORD attributes = GetFileAttributesW(path.bytes);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    FILE *f = _wfopen(path.bytes, L"rb");
    if (f == nullptr) return QUORBEL_ERR_INPUT_OPEN;
    // Devices (NUL, CON, COM1) and pipes are refused like every other file
    // that is not a regular one.
    const HANDLE handle = HandleOf(f);
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        std::fclose(f);
        errno = EINVAL;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        const int why = ErrnoFromWin32(GetLastError());
        std::fclose(f);
        errno = why;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    if (size.QuadPart < minimumSize) {
        std::fclose(f);
        errno = EINVAL;
        return QUORBEL_ERR_INPUT_FORMAT;
    }
    *file = f;
    return QUORBEL_OK;
}

// 64 bits for a temporary name from the clock, the process and the thread;
// _O_EXCL and the retries keep names unique when two calls draw the same.
static uint64_t NameNoise(unsigned attempt) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t x = uint64_t(counter.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32) ^
                 (uint64_t(GetCurrentThreadId()) << 16) ^ reinterpret_cast<uintptr_t>(&counter) ^
                 (uint64_t(attempt) * 0x9E3779B97F4A7C15ull);
    // splitmix64 finaliser: spreads every input bit over the whole name
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Sets or clears the delete disposition of an open file: while it is set the
// system deletes the file when its last handle closes, however the process
// ends, and refuses every new open of it by name (a rename or replace too).
// Returns false where the file system does not keep one.
static bool SetDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Length of the folder part of `path`, up to and including its last
// separator ("C:" for a drive-relative "C:name"); 0 for a bare name.
static size_t FolderLength(const wchar_t *path, size_t length) {
    for (size_t i = length; i > 0; --i)
        if (path[i - 1] == L'\\' || path[i - 1] == L'/') return i;
    if (length >= 2 && path[1] == L':') return 2;
    return 0;
}

int OpenOutput(const NativePath &path, OutputFile *output) {
    output->file = nullptr;
    output->tempPath = nullptr;
    output->targetPath = nullptr;

    // What is there now: a device, a pipe or a folder is written in place
    // (a folder fails with EISDIR), never replaced.
    const HANDLE existing = CreateFileW(path.bytes, FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(existing);
        BY_HANDLE_FILE_INFORMATION info;
        const bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(existing, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        CloseHandle(existing);
        if (folder) {
            errno = EISDIR;
            return QUORBEL_ERR_OUTPUT_OPEN;
        }
        if (type != FILE_TYPE_DISK) {
            output->file = _wfopen(path.bytes, L"wb");
            return output->file != nullptr ? QUORBEL_OK : QUORBEL_ERR_OUTPUT_OPEN;
        }
    }

    const size_t length = WideLength(path.bytes);
    wchar_t *target = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (target == nullptr) return QUORBEL_ERR_NO_MEMORY;
    std::memcpy(target, path.bytes, (length + 1) * sizeof(wchar_t));

    const size_t folderLength = FolderLength(target, length);
    static constexpr wchar_t TEMP_PREFIX[] = L".quorbel-";
    static constexpr wchar_t TEMP_SUFFIX[] = L".tmp";
    constexpr size_t PREFIX_LENGTH = sizeof TEMP_PREFIX / sizeof(wchar_t) - 1;
    constexpr size_t SUFFIX_UNITS = sizeof TEMP_SUFFIX / sizeof(wchar_t);  // with the terminator
    // folder + prefix + 16 hex digits + suffix + terminator
    wchar_t *temp = static_cast<wchar_t *>(
        std::malloc((folderLength + PREFIX_LENGTH + 16 + SUFFIX_UNITS) * sizeof(wchar_t)));
    if (temp == nullptr) {
        std::free(target);
        return QUORBEL_ERR_NO_MEMORY;
    }
    std::memcpy(temp, target, folderLength * sizeof(wchar_t));

    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (unsigned attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        uint64_t noise = NameNoise(attempt);
        wchar_t *p = temp + folderLength;
        std::memcpy(p, TEMP_PREFIX, PREFIX_LENGTH * sizeof(wchar_t));
        p += PREFIX_LENGTH;
        for (int i = 0; i < 16; ++i, noise >>= 4) *p++ = L"0123456789abcdef"[noise & 15];
        std::memcpy(p, TEMP_SUFFIX, SUFFIX_UNITS * sizeof(wchar_t));
        // The access and sharing of _wopen(_O_WRONLY | _O_NOINHERIT), and
        // the normal attributes fopen "wb" gives a new file, with DELETE
        // besides: the disposition below needs it, and so does the final
        // move.
        handle = CreateFileW(temp, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        std::free(temp);
        std::free(target);
        errno = ErrnoFromWin32(error);
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    // Where the file system keeps no disposition the file is a plain named
    // one, which the call removes itself when it fails, but which a process
    // that dies during the call leaves behind.
    SetDeleteOnClose(handle, true);

    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        const int why = errno;
        CloseHandle(handle);
        DeleteFileW(temp);
        std::free(temp);
        std::free(target);
        errno = why;
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    // The stream owns the descriptor, which owns the handle.
    output->file = _fdopen(fd, "wb");
    if (output->file == nullptr) {
        const int why = errno;
        _close(fd);
        DeleteFileW(temp);
        std::free(temp);
        std::free(target);
        errno = why;
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    output->tempPath = temp;
    output->targetPath = target;
    return QUORBEL_OK;
}

// Puts the finished temporary file in place of the target: one rename over
// it, which the file system makes whole or not at all, so a process ended at
// any moment leaves either the older file under its name or the new one.
// (ReplaceFileW moves the older file aside first, and a process ended there
// leaves neither under the target's name.)  What keeps a file from being
// replaced (read-only, open without delete sharing) makes the call fail and
// the older file stay.  The new file has the attributes and access rights a
// new file in the folder gets, not the older file's.
static bool MoveIntoPlace(const wchar_t *temp, const wchar_t *target) {
    return MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

static void ReleaseOutputPaths(OutputFile *output) {
    std::free(output->tempPath);
    std::free(output->targetPath);
    output->tempPath = nullptr;
    output->targetPath = nullptr;
}

int CommitOutput(OutputFile *output) {
    FILE *file = output->file;
    output->file = nullptr;
    // Only a complete file is kept: the disposition is cleared once every
    // byte has reached the system, before the close, which would delete the
    // file.  Where clearing fails the file system either refused the mark
    // too (the file was never marked), or the close deletes the file and the
    // move below fails: a failure, never a missing output reported as done.
    if (output->tempPath != nullptr && std::fflush(file) == 0 && !std::ferror(file))
        SetDeleteOnClose(HandleOf(file), false);
    int why = 0;
    bool ok = FlushAndClose(file, &why);
    if (ok && output->tempPath != nullptr) {
        ok = MoveIntoPlace(output->tempPath, output->targetPath);
        if (!ok) why = ErrnoFromWin32(GetLastError());
    }
    if (!ok && output->tempPath != nullptr) DeleteFileW(output->tempPath);
    ReleaseOutputPaths(output);
    if (!ok) {
        errno = why;
        return QUORBEL_ERR_OUTPUT_WRITE;
    }
    return QUORBEL_OK;
}

void AbandonOutput(OutputFile *output) {
    const int why = errno;
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (output->tempPath != nullptr) DeleteFileW(output->tempPath);
    ReleaseOutputPaths(output);
    errno = why;
}

}  // namespace quorbel
