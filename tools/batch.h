// Many files at once: `quorbel [-j N] -o DIR INPUT...`.
#ifndef QUORBEL_TOOLS_BATCH_H
#define QUORBEL_TOOLS_BATCH_H

#include <string>
#include <vector>

namespace quorbel_tool {

struct BatchJob {
    const char *input;   // as given on the command line
    std::string output;  // DIR/<input's name with .wav>
};

// The output path of `input` in `folder`: the input's file name with its
// extension (the part from its last '.', unless that is its first
// character) replaced by ".wav".
std::string OutputPathFor(const std::string &folder, const char *input);

// Pairs every input with its output.  Returns false with one line in *error
// when two inputs would write the same output.
bool PlanBatch(const std::vector<const char *> &inputs, const std::string &folder,
               std::vector<BatchJob> *jobs, std::string *error);

// The number of processors this process may run on (at least 1).
int DefaultWorkerCount();

// Processes every job, up to `workers` at a time, each in a worker process
// of its own.  Each file's report is printed whole on standard output (none
// when `quiet`), and each failure as one line on standard error, in input
// order.  When standard error is a terminal, a progress line is kept up to
// date there.  Returns 0 when every file succeeded, else 1.
int RunBatch(const std::vector<BatchJob> &jobs, int workers, bool quiet);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_BATCH_H
