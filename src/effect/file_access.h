/* SPDX-License-Identifier: MIT */
// Opening the effect's two files.  The input must be a regular readable file
// of at least the header's size; the output is written to a fresh temporary
// file beside it and put in its place only when the whole call has
// succeeded, unless the output already exists as something other than a
// regular file (a device, a FIFO), which is written directly.  On Linux the
// temporary file has no name until then (O_TMPFILE), and on Windows it is
// marked for deletion until then, so that a process that dies during the
// call leaves nothing in the folder.
#ifndef QUORBEL_EFFECT_FILE_ACCESS_H
#define QUORBEL_EFFECT_FILE_ACCESS_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cwchar>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace quorbel {

#if defined(_WIN32)
// Windows: the wide file functions take the caller's UTF-16 as it is.
using NativeChar = wchar_t;
#else
// POSIX: the file functions take bytes, UTF-8 here.
using NativeChar = char;
#endif

// A path as the platform's file functions take it.
struct NativePath {
    NativeChar *bytes;  // zero-terminated, owned; null until converted
};

// Converts a wide path to the platform's form.  POSIX: UTF-32 code points to
// UTF-8 without consulting the process locale, into a buffer of 4 bytes per
// wide character.  Windows: a copy of the UTF-16 string, unchanged, so every
// name the system can hold (any code page, unpaired surrogates too) stays
// reachable.  Returns QUORBEL_OK, QUORBEL_ERR_NULL_PATH,
// QUORBEL_ERR_PATH_ENCODING (POSIX: a code point that is no Unicode scalar
// value) or QUORBEL_ERR_NO_MEMORY.
int ToNativePath(const wchar_t *wide, NativePath *path);
void FreeNativePath(NativePath *path);

// Opens `path` for binary reading.  Returns QUORBEL_OK with *file set,
// QUORBEL_ERR_INPUT_OPEN (errno says why; EISDIR for a folder, EINVAL for
// anything else that is not a regular file) or QUORBEL_ERR_INPUT_FORMAT when
// the file is shorter than `minimumSize` bytes.
int OpenInput(const NativePath &path, long minimumSize, FILE **file);

#if !defined(_WIN32)
// OpenInput of the file already open on `fd`, without opening it again:
// the same checks and results, through a descriptor of its own that shares
// fd's offset (the file is read from its start); fd stays the caller's.
int OpenInputDescriptor(int fd, long minimumSize, FILE **file);
#endif

struct OutputFile {
    FILE *file;        // where the samples go
    NativeChar *tempPath;    // owned; null when writing directly to the target
    NativeChar *targetPath;  // owned; the file renamed over on commit
#if !defined(_WIN32)
    int folder;        // the temporary file's folder, held open so that the
                       // file is found again if the folder is moved or
                       // removed meanwhile; -1 when writing directly
    char *tempName;    // the last component of tempPath, in `folder`
    bool unnamed;      // the temporary file has no name yet (O_TMPFILE):
                       // tempName is the hidden name it may get on commit
    // Writing directly to a pipe or socket whose reader has gone raises
    // SIGPIPE, which ends the host by default; while such an output is open
    // the signal is blocked in the calling thread (the write then fails with
    // EPIPE), and on close a SIGPIPE the call raised is discarded and the
    // thread's mask restored.
    bool sigpipeBlocked;
    bool sigpipeWasPending;  // a SIGPIPE of the host's own was pending already
    sigset_t savedMask;      // the thread's mask before the call blocked it
#endif
};

// Flushes and closes `file`, which is closed in every case.  Returns false,
// with *why the errno of the first failure, if a write failed earlier, the
// flush failed or the close failed.
inline bool FlushAndClose(FILE *file, int *why) {
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    *why = errno;
    const bool closed = std::fclose(file) == 0;
    if (flushed && !closed) *why = errno;
    return flushed && closed;
}

// Prepares the output.  Returns QUORBEL_OK, QUORBEL_ERR_OUTPUT_OPEN or
// QUORBEL_ERR_NO_MEMORY.
int OpenOutput(const NativePath &path, OutputFile *output);

// Flushes and closes the output and moves it into place.  Returns QUORBEL_OK
// or QUORBEL_ERR_OUTPUT_WRITE (then nothing is left at the temporary path).
// POSIX: while an unnamed file is named and renamed over the older file, the
// calling thread holds back every signal that can wait and then restores its
// mask, so that a signal ending the process there leaves no hidden name.
int CommitOutput(OutputFile *output);

// Closes the output and removes the temporary file; errno is preserved.
void AbandonOutput(OutputFile *output);

#if !defined(_WIN32)
// The hidden name of a file written beside its destination until it is
// put in place: ".quorbel-", 16 random hex digits, ".tmp".
constexpr char TEMP_PREFIX[] = ".quorbel-";
constexpr char TEMP_SUFFIX[] = ".tmp";
// prefix + 16 hex digits + suffix, without the terminator
constexpr size_t TEMP_NAME_LENGTH = sizeof TEMP_PREFIX - 1 + 16 + sizeof TEMP_SUFFIX - 1;

// name: [0..TEMP_NAME_LENGTH] a fresh hidden name and its terminator;
// `attempt` counts the tries for one file, so that each gives another name.
void FillTempName(char *name, unsigned attempt);
#endif

}  // namespace quorbel

#endif  // QUORBEL_EFFECT_FILE_ACCESS_H
