/* SPDX-License-Identifier: MIT */
// A private temporary file under $TMPDIR (or /tmp), for a copy of an input
// (a canonical file rewritten, standard input read to its end).  Where the
// system allows it, it never has a name (O_TMPFILE), or loses it as soon as
// it is created, and others open it through its descriptor: nothing is left
// behind however the process ends.
#ifndef QUORBEL_CONVERT_TEMP_FILE_H
#define QUORBEL_CONVERT_TEMP_FILE_H

#include <string>

namespace quorbel {

struct TempFile {
    int fd = -1;
    std::string folder;  // a folder of its own (mode 0700), while named
    std::string file;    // its name, while named
};

// Creates it; `forName` is the quoted name of the file it is a copy of, for
// the one line in *error when it cannot be made (errno set).
bool CreateTempFile(TempFile *temp, const std::string &forName, std::string *error);

// Closes it and removes its name and folder where it has them.
void RemoveTempFile(TempFile *temp);

// Where temporary files go, for messages: "a temporary file under '/tmp'".
std::string TempName();

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_TEMP_FILE_H
