// One file through the effect, as `quorbel INPUT OUTPUT` does it.
#ifndef QUORBEL_TOOLS_PROCESS_FILE_H
#define QUORBEL_TOOLS_PROCESS_FILE_H

#include <string>

namespace quorbel_tool {

// Decodes a UTF-8 string into code points; false if it is not valid UTF-8.
bool DecodeUtf8(const char *s, std::wstring *out);

// Runs the effect on `input`, writing `output` (which may be `input`
// itself).  A canonical 16-bit PCM WAVE input goes to the effect as it is;
// any other file libsndfile reads is first converted to one in a private
// temporary file, which is gone again when this returns.  The effect's
// reports go to standard output; a failure prints one line on standard
// error naming the file and the reason.  Returns 0 on success, 1 on failure.
int ProcessFile(const char *input, const char *output);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_PROCESS_FILE_H
