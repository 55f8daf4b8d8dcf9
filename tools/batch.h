/* SPDX-License-Identifier: MIT */
// Running files in worker processes: `quorbel INPUT OUTPUT` and
// `quorbel [-j N] -o DIR INPUT...`.
#ifndef QUORBEL_TOOLS_BATCH_H
#define QUORBEL_TOOLS_BATCH_H

#include <string>
#include <vector>

#include "live/robot_voice.h"

namespace quorbel_tool {

struct BatchJob {
    const char *input;   // as given on the command line
    std::string output;  // DIR/<input's name with the format's extension>, or OUTPUT
    const char *streamFormat = nullptr;  // standard output's format (an extension), or null: WAVE
    quorbel::LiveControls controls = quorbel::LiveControls();  // the effect's controls (--pitch, ...)
};

// The output path of `input` in `folder`: the input's file name with its
// extension (the part from its last '.', unless that is its first
// character) replaced by "." + `extension` ("wav", "flac", ...), or kept
// when `extension` is "same".
std::string OutputPathFor(const std::string &folder, const char *input, const std::string &extension = "wav");

// Pairs every input with its output in `folder`, in the format of
// `extension` (as OutputPathFor).  With a `root`, an input's output goes in
// `folder` joined with the input's own folder below `root` (both taken as
// absolute paths), so that outputs mirror the inputs' folders and names
// need be unique within a folder only (MirroredFolder).  Returns false with
// one line in *error when two inputs would write the same output, or an
// input is not under `root`.
bool PlanBatch(const std::vector<const char *> &inputs, const std::string &folder, const std::string &extension,
               std::vector<BatchJob> *jobs, std::string *error, const std::string &root = std::string());

// `folder` joined with the folder of `input` below `root`, in *mirrored;
// false with one line in *error when `input` is not under `root`.
bool MirroredFolder(const std::string &folder, const char *input, const std::string &root, std::string *mirrored,
                    std::string *error);

// Makes `folder` and every folder above it that is missing (mkdir -p).
// False with one line in *error.
bool MakeFolders(const std::string &folder, std::string *error);

// The number of processors this process may run on (at least 1).
int DefaultWorkerCount();

// The files the batch of `jobs` runs at once unless told (-j): when every
// input and output is named as WAVE, as many as the engine's lanes take (8
// with AVX2, else 4) for each of DefaultWorkerCount()'s processors, so that
// every processor has a worker whose lanes are full; else one per
// processor (a decoded file runs beside the others on a thread of its own,
// and may hold far more memory than a WAVE file).
int DefaultFilesAtOnce(const std::vector<BatchJob> &jobs);

// Processes every job, up to `workers` at a time, in worker processes: in a
// batch, a file from a path to a path in one of the few that live for the
// whole run, several files at once in the engine's lanes (as
// quorbel::ConvertFiles, with RunFileJob's reports and lines), any other in
// a worker of its own (RunFileJob).  A worker ended by a signal fails the
// files it held, and the files after them go on in another.  With `batch`,
// each file's report is collected
// and printed whole on standard output (none when `quiet`), in input order,
// and a progress line is kept up to date on standard error when it is a
// terminal; on standard error, each file's warnings but those of samples
// held at full scale (none when `quiet`; those too when `verbose`), then at
// the end one line that counts the outputs held at full scale, when there
// were any, and each failure as one line, in input order.  Without `batch`,
// the one job uses the tool's standard streams itself.
//
// SIGINT, SIGTERM and SIGHUP stop the run: no new file is started, the
// running ones stop without leaving temporary files (their writes to files
// are made to fail, so each unwinds as on a full disk; those that do not end
// soon, and those writing to standard output, are killed), finished outputs
// stay, and one line on standard error counts the files written, failed,
// stopped and not started.  Workers stop in the same way when this process
// ends without stopping them (killed).  A terminal named as an output is
// refused.  When the reader of the single file's standard output goes away,
// this process ends as SIGPIPE's default action ends it, without a word.
//
// In a batch, each output written is recorded in its folder's journal
// (convert/journal.h).  With `resume`, an output that is done by its record
// (made from the same input as it is now, with the same settings, and whole
// and unchanged since) is kept as it is and its input not run; the others
// are written again.  The counts then say how many were kept, and one line
// on standard error says them at the end where no progress line does.
//
// Returns 0 when every file succeeded, 128 + the signal number when
// stopped, else 1.
int RunJobs(const std::vector<BatchJob> &jobs, int workers, bool quiet, bool batch, bool resume = false,
            bool verbose = false);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_BATCH_H
