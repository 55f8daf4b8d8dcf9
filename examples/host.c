/* SPDX-License-Identifier: MIT */
/* A minimal host: loads the Quorbel library at run time, looks the effect up
 * by name and runs it on two paths given on the command line.
 *
 *   cc host.c -o host -ldl && ./host ./libquorbel.so.1 in.wav out.wav
 */
#include <dlfcn.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "quorbel.h"

/* Widens a UTF-8 command-line argument; the library takes wchar_t paths. */
static wchar_t *Widen(const char *s)
{
    size_t n = mbstowcs(NULL, s, 0);
    wchar_t *w;
    if (n == (size_t)-1) return NULL;
    w = malloc((n + 1) * sizeof *w);
    if (w != NULL) mbstowcs(w, s, n + 1);
    return w;
}

int main(int argc, char **argv)
{
    void *library;
    QuorbelFn quorbel;
    wchar_t *input, *output;
    int result;

    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    setlocale(LC_ALL, ""); /* the host's choice; the library never reads the locale */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    *(void **)&quorbel = dlsym(library, "Quorbel");
    if (quorbel == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    input = Widen(argv[2]);
    output = Widen(argv[3]);
    result = quorbel(input, output);
    if (result != QUORBEL_OK) fprintf(stderr, "Quorbel: %s (%d)\n", QuorbelResultText(result), result);
    free(input);
    free(output);
    dlclose(library);
    return result == QUORBEL_OK ? 0 : 1;
}
