/* SPDX-License-Identifier: MIT */
/*
 * quorbel.h - the Quorbel robot-voice effect.
 *
 * One call reads a 16-bit PCM WAVE file and writes a new one with the same
 * channel count and sample rate whose spectral envelope follows the input
 * (28th-order linear prediction, refreshed every 512 frames) and whose
 * excitation is a fixed train of pulses, one every 128 frames.
 *
 * The library exports this one function and nothing else; hosts usually
 * load it at run time (dlopen / LoadLibrary) and look it up by name.
 * This header compiles as C99 and as C++.
 */
#ifndef QUORBEL_H
#define QUORBEL_H

#include <wchar.h> /* wchar_t */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define QUORBEL_CALL __stdcall
   /* The DLL's export list is its .def file, which gives the plain name; a
    * dllexport here would add the decorated one (_Quorbel@8 on 32-bit x86). */
#  define QUORBEL_EXPORT
#else
#  define QUORBEL_CALL
#  if defined(QUORBEL_BUILD) && defined(__GNUC__)
#    define QUORBEL_EXPORT __attribute__((visibility("default")))
#  else
#    define QUORBEL_EXPORT
#  endif
#endif

/* Results of Quorbel().  QUORBEL_OK means the whole input was processed and
 * the whole output written; every other value means the call failed, no
 * output file was created or replaced, and errno holds the system's reason
 * where there is one. */
enum QuorbelResult {
    QUORBEL_OK                = 999, /* done: output complete and in place        */
    QUORBEL_ERR_NULL_PATH     = 1,   /* inputPath or outputPath is NULL            */
    QUORBEL_ERR_PATH_ENCODING = 2,   /* a path holds a code point that is not a
                                        Unicode scalar value (not on Windows,
                                        whose file functions take any UTF-16)      */
    QUORBEL_ERR_INPUT_OPEN    = 3,   /* input cannot be opened, or is not a
                                        regular readable file                      */
    QUORBEL_ERR_INPUT_FORMAT  = 4,   /* input shorter than the 44-byte header, or
                                        its channel count is 0                     */
    QUORBEL_ERR_INPUT_READ    = 5,   /* reading the input failed (not end of file) */
    QUORBEL_ERR_OUTPUT_OPEN   = 6,   /* output cannot be created                   */
    QUORBEL_ERR_OUTPUT_WRITE  = 7,   /* writing, closing or renaming the output
                                        into place failed                          */
    QUORBEL_ERR_NO_MEMORY     = 8    /* the path or sample buffers could not be
                                        allocated                                  */
};

/* Processes inputPath into outputPath.
 *   inputPath, outputPath: zero-terminated wide-character paths (UTF-32 on
 *   Linux, UTF-16 on Windows).  They may name the same file: the result is
 *   written beside the output and renamed over it only on success.
 * Prints the input and output header reports on standard output.
 * Returns QUORBEL_OK (999) or one of the QUORBEL_ERR_ values above.
 * Thread-safe: calls share nothing but standard output. */
QUORBEL_EXPORT int QUORBEL_CALL Quorbel(const wchar_t *inputPath, const wchar_t *outputPath);

/* The pointer type a host uses with dlsym / GetProcAddress. */
typedef int (QUORBEL_CALL *QuorbelFn)(const wchar_t *inputPath, const wchar_t *outputPath);

/* A short English sentence for a result value (header-only, not exported). */
static inline const char *QuorbelResultText(int result)
{
    switch (result) {
    case QUORBEL_OK:                return "success";
    case QUORBEL_ERR_NULL_PATH:     return "null path";
    case QUORBEL_ERR_PATH_ENCODING: return "path is not valid Unicode";
    case QUORBEL_ERR_INPUT_OPEN:    return "cannot open input";
    case QUORBEL_ERR_INPUT_FORMAT:  return "input is not a WAVE file (shorter than 44 bytes or 0 channels)";
    case QUORBEL_ERR_INPUT_READ:    return "cannot read input";
    case QUORBEL_ERR_OUTPUT_OPEN:   return "cannot create output";
    case QUORBEL_ERR_OUTPUT_WRITE:  return "cannot write output";
    case QUORBEL_ERR_NO_MEMORY:     return "out of memory";
    default:                        return "unknown result";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* QUORBEL_H */
