/* SPDX-License-Identifier: MIT */
// What made each output of a folder: the journal every front end (the
// tool's batches, Python's process_files, the shard command) writes beside
// its outputs and reads before redoing them.
//
// An output's folder holds the hidden folder JOURNAL_FOLDER, in which each
// writer (one process: the tool's run, a Dask worker, a shard) appends to a
// file of its own, named "HOST.PID.RANDOM", so that no two writers, on one
// host or on several sharing the folder, ever append to one file.  Each file
// starts with the line JOURNAL_HEADER, then holds one line per output
// written, its fields separated by one tab:
//
//   1  OUTPUT  SIZE  MTIME  SHA256  INPUT  INPUT_SIZE  INPUT_MTIME  SETTINGS  VERSION
//
//   1            the record's layout
//   OUTPUT       the output's file name in the folder
//   SIZE, MTIME  the output's size in bytes and modification time in
//                nanoseconds since 1970, as written
//   SHA256       the output's SHA-256, 64 hexadecimal digits (sha256sum's)
//   INPUT        the input's absolute path (the current folder joined and
//                "." and ".." taken away, as Python's os.path.abspath)
//   INPUT_SIZE, INPUT_MTIME   the input's, when its conversion started
//   SETTINGS     "format=EXT level=LEVEL pitch=.. pitch_hz=.. period=..
//                mix=.. gain=.. channel=..": what shapes the output's bytes
//   VERSION      the program's version
//
// A byte of a name below 0x20, 0x7F or a backslash is written as \xHH.  A
// line that does not end in a newline (a writer killed mid-line) or that
// does not parse is not a record.  Records are only ever appended: an
// output's record is the last one whose SIZE, MTIME and SHA256 are the
// output's now.
//
// An output counts as done only when such a record exists and its input,
// settings and version are this run's: it is then whole and unchanged since
// written (a copy over it, a file cut short or zeroed, another program's
// file all fail), made from the same input as it is now and in the same way.
// An output written in place of its input (the tool's -o naming the inputs'
// own folder) is done when it is the file recorded: its input is gone.
#ifndef QUORBEL_CONVERT_JOURNAL_H
#define QUORBEL_CONVERT_JOURNAL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "live/robot_voice.h"

namespace quorbel {

constexpr char JOURNAL_FOLDER[] = ".quorbel-journal";
constexpr char JOURNAL_HEADER[] = "# quorbel journal 1";
constexpr char JOURNAL_LEVEL_DEFAULT[] = "exact";  // the level stage's setting when none is given

// A file's size and modification time (nanoseconds since 1970).
struct FileStamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
};

struct JournalRecord {
    std::string output;    // the output's file name in its folder
    FileStamp outputStamp;
    std::string sha256;    // 64 lower-case hexadecimal digits
    std::string input;     // absolute path
    FileStamp inputStamp;
    std::string settings;  // JournalSettings
    std::string version;   // JournalVersion
};

// The records of one folder's journal, by output name, and how far each
// writer's file has been read (so that a refresh reads only what was added).
struct JournalIndex {
    std::string folder;
    std::map<std::string, std::vector<JournalRecord>> records;  // in the order read
    std::map<std::string, uint64_t> readUpTo;                   // writer file -> bytes read
};

// Why an output is or is not done (CheckOutput).
enum class OutputState {
    DONE,            // its record matches this run: keep it
    MISSING,         // no output (or not a regular file)
    UNRECORDED,      // no record holds its size, time and hash: partial, foreign or changed
    STALE,           // made from an input that has changed since (or another input)
    OTHER_SETTINGS,  // made with other settings or another version
};

// The program's version, as the journal records it.
const char *JournalVersion();

// SETTINGS for an output named `outputPath` (its format: `format`, an
// extension, or when null the name's own; "wav" without one), at the level
// stage's `level` (null: the controls' level, "exact" or "auto"), with
// `controls`.
std::string JournalSettings(const char *outputPath, const char *format, const char *level,
                            const LiveControls &controls);

// This process's own journal file name: "HOST.PID.RANDOM".
std::string JournalWriterName();

// `path` made absolute as os.path.abspath makes it.
std::string AbsolutePath(const std::string &path);

// The stamp of the file at `path`.  False with errno set.
bool StampFile(const char *path, FileStamp *stamp);

// The SHA-256 of the bytes at `data` (for the tests) and of the regular
// file at `path` with its stamp, both from one descriptor.  False with errno
// set.
std::string Sha256Hex(const void *data, size_t size);
bool HashFile(const char *path, std::string *sha256, FileStamp *stamp);

// One record as its line (with the newline), and a line back (without or
// with its newline).  ParseRecord is false for anything but a record.
std::string FormatRecord(const JournalRecord &record);
bool ParseRecord(const std::string &line, JournalRecord *record);

// Reads what has been added to `folder`'s journal since *index was last
// read (everything, the first time; nothing when there is no journal).
void RefreshJournal(const std::string &folder, JournalIndex *index);

// Whether the output at `outputPath` (named `name` in the index's folder) is
// done for `wanted` (its input, input stamp, settings and version; its
// output fields unused).  An output with no matching record makes it read
// what other writers have added since, once, before it says so.
OutputState CheckOutput(JournalIndex *index, const std::string &outputPath, const std::string &name,
                        const JournalRecord &wanted);

// Appends the record of the output just written at `outputPath` (named
// record->output in `folder`) to `writer`'s file in `folder`'s journal,
// after filling in its size, time and hash from the file.  False with one
// line in *error; the output itself is then still as written.
bool AppendRecord(const std::string &folder, const std::string &writer, const std::string &outputPath,
                  JournalRecord *record, std::string *error);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_JOURNAL_H
