/* SPDX-License-Identifier: MIT */
/* A host linked against an installed Quorbel: runs the effect on argv[1]
 * into argv[2] (ASCII paths) and exits 0 when it returns QUORBEL_OK. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <quorbel.h>

static void Widen(const char *s, wchar_t *out, size_t size)
{
    size_t i = 0;
    for (; s[i] != '\0' && i + 1 < size; ++i) out[i] = (wchar_t)(unsigned char)s[i];
    out[i] = L'\0';
}

int main(int argc, char **argv)
{
    wchar_t input[1024], output[1024];
    int result;
    if (argc != 3) {
        fprintf(stderr, "usage: host INPUT OUTPUT\n");
        return 2;
    }
    Widen(argv[1], input, sizeof input / sizeof input[0]);
    Widen(argv[2], output, sizeof output / sizeof output[0]);
    result = Quorbel(input, output);
    if (result != QUORBEL_OK) {
        fprintf(stderr, "host: %s\n", QuorbelResultText(result));
        return 1;
    }
    return 0;
}
