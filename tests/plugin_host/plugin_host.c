/* SPDX-License-Identifier: MIT */
/* A plugin host of the project's own, built for Linux and for Windows: it
 * loads the LADSPA module and the LV2 bundle as hosts do (dlopen or
 * LoadLibraryW, then the descriptor function), connects every port as the
 * LADSPA descriptor or the bundle's manifest.ttl and plugin .ttl describe it,
 * runs the speech sample through each plugin for a table of block sizes and
 * control settings, and writes or checks the SHA-256 of every output.  The
 * native build writes the digests of the Linux plugins; the Windows builds,
 * under Wine, check that their DLLs give the same bytes.
 *
 *   quorbel_plugin_host --write|--check DIGESTS SAMPLE LADSPA-MODULE LV2-BUNDLE
 *
 * DIGESTS holds one line "STANDARD CASE HEX" per plugin and case.  Plain C99. */
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ladspa.h>
#include <lv2/core/lv2.h>

#include "golden_cases.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static int failures;

static void Fail(const char *what, const char *detail)
{
    printf("FAIL %s%s%s\n", what, detail[0] != 0 ? ": " : "", detail);
    ++failures;
}

/* --- loading ------------------------------------------------------------------ */

/* The function `name` of the module at `path`, loaded for good; NULL, with
 * the reason printed, when there is none. */
static void *LoadFunction(const char *path, const char *name)
{
    void *function = NULL;
#if defined(_WIN32)
    wchar_t *wide = GoldenWiden(path), *c;
    HMODULE module;
    /* LoadLibraryW takes backslashes alone */
    for (c = wide; c != NULL && *c != 0; ++c)
        if (*c == L'/') *c = L'\\';
    module = wide != NULL ? LoadLibraryW(wide) : NULL;
    free(wide);
    if (module == NULL) {
        printf("host: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
        return NULL;
    }
    *(FARPROC *)&function = GetProcAddress(module, name);
#else
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        printf("host: %s\n", dlerror());
        return NULL;
    }
    function = dlsym(module, name);
#endif
    if (function == NULL) printf("host: %s has no %s\n", path, name);
    return function;
}

/* --- the ports, as the plugin describes them ------------------------------------ */

enum { MAX_PORTS = 32, SYMBOL_SIZE = 64 };

typedef enum { AUDIO_IN, AUDIO_OUT, CONTROL_IN, CONTROL_OUT } PortKind;

typedef struct {
    PortKind kind;
    char symbol[SYMBOL_SIZE]; /* LV2: lv2:symbol; LADSPA: the name, in lower case */
    float initial;            /* a control input's default */
} Port;

typedef struct {
    const char *standard; /* "ladspa" or "lv2" */
    size_t count;
    Port ports[MAX_PORTS];
    /* one of the two */
    const LADSPA_Descriptor *ladspa;
    const LV2_Descriptor *lv2;
    char bundle[1024]; /* LV2: the bundle's path with its trailing separator */
} Plugin;

/* The default a LADSPA host gives a control from its hints. */
static float LadspaDefault(const LADSPA_PortRangeHint *hint)
{
    const LADSPA_PortRangeHintDescriptor h = hint->HintDescriptor;
    const float low = hint->LowerBound, high = hint->UpperBound;
    const int logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && low > 0.0f && high > 0.0f;
    double share = -1.0;
    switch (h & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM: return low;
    case LADSPA_HINT_DEFAULT_MAXIMUM: return high;
    case LADSPA_HINT_DEFAULT_0: return 0.0f;
    case LADSPA_HINT_DEFAULT_1: return 1.0f;
    case LADSPA_HINT_DEFAULT_100: return 100.0f;
    case LADSPA_HINT_DEFAULT_440: return 440.0f;
    case LADSPA_HINT_DEFAULT_LOW: share = 0.25; break;
    case LADSPA_HINT_DEFAULT_MIDDLE: share = 0.5; break;
    case LADSPA_HINT_DEFAULT_HIGH: share = 0.75; break;
    default: return 0.0f;
    }
    if (logarithmic) return (float)exp(log(low) * (1.0 - share) + log(high) * share);
    return (float)(low * (1.0 - share) + high * share);
}

static int DescribeLadspa(Plugin *plugin, const char *path)
{
    LADSPA_Descriptor_Function entry;
    unsigned long i;
    size_t k;
    *(void **)&entry = LoadFunction(path, "ladspa_descriptor");
    if (entry == NULL) return 0;
    plugin->standard = "ladspa";
    plugin->ladspa = entry(0);
    if (plugin->ladspa == NULL || entry(1) != NULL) {
        Fail("ladspa_descriptor gives one plugin", path);
        return 0;
    }
    if (plugin->ladspa->PortCount > MAX_PORTS) {
        Fail("the LADSPA plugin has at most 32 ports", path);
        return 0;
    }
    plugin->count = plugin->ladspa->PortCount;
    for (i = 0; i < plugin->ladspa->PortCount; ++i) {
        const LADSPA_PortDescriptor d = plugin->ladspa->PortDescriptors[i];
        Port *port = &plugin->ports[i];
        if (LADSPA_IS_PORT_AUDIO(d))
            port->kind = LADSPA_IS_PORT_INPUT(d) ? AUDIO_IN : AUDIO_OUT;
        else
            port->kind = LADSPA_IS_PORT_INPUT(d) ? CONTROL_IN : CONTROL_OUT;
        for (k = 0; k + 1 < SYMBOL_SIZE && plugin->ladspa->PortNames[i][k] != 0; ++k)
            port->symbol[k] = (char)tolower((unsigned char)plugin->ladspa->PortNames[i][k]);
        port->symbol[k] = 0;
        port->initial = port->kind == CONTROL_IN ? LadspaDefault(&plugin->ladspa->PortRangeHints[i]) : 0.0f;
    }
    return 1;
}

/* A Turtle reader for the bundle's two files: tokens and, in the plugin's
 * description, the blank nodes of its lv2:port objects. */
typedef struct {
    const char *p, *end;
} Reader;

typedef enum { T_END, T_IRI, T_STRING, T_WORD, T_PUNCT } TokenKind;

typedef struct {
    TokenKind kind;
    const char *text; /* IRI, string: the inside; word, punctuation: the token */
    size_t length;
} Token;

static Token Next(Reader *r)
{
    Token t;
    for (;;) {
        while (r->p < r->end && isspace((unsigned char)*r->p)) ++r->p;
        if (r->p < r->end && *r->p == '#') {
            while (r->p < r->end && *r->p != '\n') ++r->p;
            continue;
        }
        break;
    }
    t.text = r->p;
    t.length = 0;
    if (r->p >= r->end) {
        t.kind = T_END;
    } else if (*r->p == '<') {
        const char *close = memchr(r->p, '>', (size_t)(r->end - r->p));
        t.kind = T_IRI;
        t.text = r->p + 1;
        t.length = close != NULL ? (size_t)(close - t.text) : 0;
        r->p = close != NULL ? close + 1 : r->end;
    } else if (*r->p == '"') {
        const int longForm = r->end - r->p >= 3 && strncmp(r->p, "\"\"\"", 3) == 0;
        const char *q = r->p + (longForm ? 3 : 1);
        t.kind = T_STRING;
        t.text = q;
        while (q < r->end && !(longForm ? r->end - q >= 3 && strncmp(q, "\"\"\"", 3) == 0 : *q == '"')) q += *q == '\\' ? 2 : 1;
        t.length = (size_t)(q - t.text);
        r->p = q < r->end ? q + (longForm ? 3 : 1) : r->end;
    } else if (strchr("[],;.", *r->p) != NULL &&
               !(*r->p == '.' && r->p + 1 < r->end && isdigit((unsigned char)r->p[1]))) {
        t.kind = T_PUNCT;
        t.length = 1;
        ++r->p;
    } else {
        t.kind = T_WORD;
        while (r->p < r->end && !isspace((unsigned char)*r->p) && strchr("[],;<\"", *r->p) == NULL &&
               !(*r->p == '.' && (r->p + 1 >= r->end || !isdigit((unsigned char)r->p[1]))))
            ++r->p;
        t.length = (size_t)(r->p - t.text);
    }
    return t;
}

static int Is(Token t, const char *text) { return t.length == strlen(text) && strncmp(t.text, text, t.length) == 0; }

/* The one `lv2:` prefix the files may use. */
static int NamesLv2Core(const GoldenBuffer *file)
{
    const char *text = (const char *)file->bytes;
    return strstr(text, "@prefix lv2:") != NULL && strstr(text, "<http://lv2plug.in/ns/lv2core#>") != NULL;
}

/* out: the object of `predicate` (an IRI) in `file`; 0 when it has none. */
static int FindIri(const GoldenBuffer *file, const char *predicate, char *out, size_t size)
{
    Reader r;
    Token t, previous;
    r.p = (const char *)file->bytes;
    r.end = r.p + file->size;
    previous.kind = T_END;
    previous.length = 0;
    previous.text = "";
    for (t = Next(&r); t.kind != T_END; previous = t, t = Next(&r)) {
        if (t.kind == T_IRI && previous.kind == T_WORD && Is(previous, predicate) && t.length < size) {
            memcpy(out, t.text, t.length);
            out[t.length] = 0;
            return 1;
        }
    }
    return 0;
}

/* Reads one port's blank node, from just after its '['. */
static int ReadPort(Reader *r, Plugin *plugin, const char *where)
{
    int index = -1, audio = 0, control = 0, input = 0, output = 0, depth = 1;
    char symbol[SYMBOL_SIZE] = "";
    double initial = 0.0;
    Token t, predicate;
    predicate.kind = T_END;
    predicate.length = 0;
    predicate.text = "";
    for (t = Next(r); t.kind != T_END; t = Next(r)) {
        if (t.kind == T_PUNCT && *t.text == ']' && --depth == 0) break;
        if (t.kind == T_PUNCT && *t.text == '[') ++depth;
        if (depth > 1) continue;
        if (t.kind == T_PUNCT && *t.text == ';') {
            predicate.kind = T_END;
            continue;
        }
        if (t.kind == T_PUNCT) continue;
        if (predicate.kind == T_END) {
            predicate = t;
            continue;
        }
        if (Is(predicate, "a")) {
            audio |= Is(t, "lv2:AudioPort");
            control |= Is(t, "lv2:ControlPort");
            input |= Is(t, "lv2:InputPort");
            output |= Is(t, "lv2:OutputPort");
        } else if (Is(predicate, "lv2:index") && t.kind == T_WORD) {
            index = atoi(t.text);
        } else if (Is(predicate, "lv2:symbol") && t.kind == T_STRING && t.length < SYMBOL_SIZE) {
            memcpy(symbol, t.text, t.length);
            symbol[t.length] = 0;
        } else if (Is(predicate, "lv2:default") && t.kind == T_WORD) {
            initial = strtod(t.text, NULL);
        }
    }
    if (index < 0 || index >= MAX_PORTS || symbol[0] == 0 || audio == control || input == output ||
        plugin->ports[index].symbol[0] != 0) {
        Fail("every port of the .ttl has one index, a symbol, a type and a direction", where);
        return 0;
    }
    plugin->ports[index].kind = audio ? (input ? AUDIO_IN : AUDIO_OUT) : (input ? CONTROL_IN : CONTROL_OUT);
    strcpy(plugin->ports[index].symbol, symbol);
    plugin->ports[index].initial = (float)initial;
    if ((size_t)index + 1 > plugin->count) plugin->count = (size_t)index + 1;
    return 1;
}

static int DescribeLv2(Plugin *plugin, const char *bundle)
{
    char binary[256], seeAlso[256], *path;
    GoldenBuffer manifest, description;
    LV2_Descriptor_Function entry;
    Reader r;
    Token t;
    size_t i;
    int ok = 1;

    plugin->standard = "lv2";
    snprintf(plugin->bundle, sizeof plugin->bundle, "%s/", bundle);
    path = GoldenJoin(bundle, "manifest.ttl");
    if (path == NULL || GoldenReadFile(path, &manifest) != 0) {
        Fail("the bundle has a manifest.ttl", bundle);
        free(path);
        return 0;
    }
    free(path);
    if (!NamesLv2Core(&manifest) || !FindIri(&manifest, "lv2:binary", binary, sizeof binary) ||
        !FindIri(&manifest, "rdfs:seeAlso", seeAlso, sizeof seeAlso)) {
        Fail("manifest.ttl names the plugin's binary and its description", bundle);
        GoldenFree(&manifest);
        return 0;
    }
    GoldenFree(&manifest);

    path = GoldenJoin(bundle, seeAlso);
    if (path == NULL || GoldenReadFile(path, &description) != 0 || !NamesLv2Core(&description)) {
        Fail("the plugin's description is in the bundle", seeAlso);
        free(path);
        return 0;
    }
    r.p = (const char *)description.bytes;
    r.end = r.p + description.size;
    for (t = Next(&r); ok && t.kind != T_END; t = Next(&r)) {
        if (!(t.kind == T_WORD && Is(t, "lv2:port"))) continue;
        /* [ ... ] , [ ... ] ... up to the ';' or '.' that ends the list */
        for (t = Next(&r); ok && t.kind == T_PUNCT && (*t.text == '[' || *t.text == ','); t = Next(&r))
            if (*t.text == '[') ok = ReadPort(&r, plugin, path);
    }
    GoldenFree(&description);
    for (i = 0; ok && i < plugin->count; ++i)
        if (plugin->ports[i].symbol[0] == 0) {
            Fail("the .ttl describes every index up to the last", path);
            ok = 0;
        }
    if (ok && plugin->count == 0) {
        Fail("the .ttl describes the plugin's ports", path);
        ok = 0;
    }
    free(path);
    if (!ok) return 0;

    path = GoldenJoin(bundle, binary);
    *(void **)&entry = path != NULL ? LoadFunction(path, "lv2_descriptor") : NULL;
    free(path);
    if (entry == NULL) return 0;
    plugin->lv2 = entry(0);
    if (plugin->lv2 == NULL || entry(1) != NULL || strcmp(plugin->lv2->URI, "urn:quorbel:robot-voice") != 0) {
        Fail("lv2_descriptor gives one plugin, urn:quorbel:robot-voice", bundle);
        return 0;
    }
    return 1;
}

/* --- the cases ------------------------------------------------------------------ */

enum { MAX_SETTINGS = 4 };

typedef struct {
    const char *symbol; /* LV2 symbol; for LADSPA a word of the port's name */
    float value;
} Setting;

typedef struct {
    const char *name;
    Setting settings[MAX_SETTINGS];
} Controls;

/* The controls every block size is run with; the ones left out keep the
 * plugin's default. */
static const Controls CONTROLS[] = {
    {"defaults", {{NULL, 0}}},
    {"pitch+7", {{"pitch", 7.0f}, {NULL, 0}}},
    {"pitch-12.5", {{"pitch", -12.5f}, {NULL, 0}}},
    {"pitch+36,mix0.25", {{"pitch", 36.0f}, {"mix", 0.25f}, {NULL, 0}}},
    {"mix0.5,gain-6", {{"mix", 0.5f}, {"gain", -6.0f}, {NULL, 0}}},
    {"gain+24", {{"gain", 24.0f}, {NULL, 0}}},
    {"pitch-36,mix0,gain-24", {{"pitch", -36.0f}, {"mix", 0.0f}, {"gain", -24.0f}, {NULL, 0}}},
    {"level1", {{"level", 1.0f}, {NULL, 0}}},
    {"level1,gain+6,mix0.5", {{"level", 1.0f}, {"gain", 6.0f}, {"mix", 0.5f}, {NULL, 0}}},
    {"level1,pitch-5,gain-12", {{"level", 1.0f}, {"pitch", -5.0f}, {"gain", -12.0f}, {NULL, 0}}},
};

/* Block sizes around the engine's 128-frame pulse and 512-frame refresh;
 * 0 is the whole input in one run. */
static const unsigned BLOCKS[] = {1, 13, 128, 511, 512, 513, 4096, 0};

/* Runs besides the table: the input and output the same buffer, and the
 * pitch changed before every block. */
enum { IN_PLACE = 1, PITCH_SWEEP = 2 };

typedef struct {
    const Controls *controls;
    unsigned block;
    int flags;
    char name[96];
} Case;

/* The port of `plugin` a setting names: the control input whose symbol is
 * `symbol` (LV2) or whose name holds it (LADSPA); -1 when none or several do. */
static int FindControl(const Plugin *plugin, const char *symbol)
{
    int found = -1;
    size_t i;
    for (i = 0; i < plugin->count; ++i) {
        const Port *port = &plugin->ports[i];
        if (port->kind != CONTROL_IN) continue;
        if (plugin->lv2 != NULL ? strcmp(port->symbol, symbol) == 0 : strstr(port->symbol, symbol) != NULL) {
            if (found >= 0) return -1;
            found = (int)i;
        }
    }
    return found;
}

typedef struct {
    void *handle;
    const Plugin *plugin;
} Instance;

static int Instantiate(const Plugin *plugin, Instance *instance)
{
    instance->plugin = plugin;
    if (plugin->ladspa != NULL) {
        instance->handle = plugin->ladspa->instantiate(plugin->ladspa, 44100);
        if (instance->handle != NULL && plugin->ladspa->activate != NULL) plugin->ladspa->activate(instance->handle);
    } else {
        static const LV2_Feature *const noFeatures[] = {NULL};
        instance->handle = plugin->lv2->instantiate(plugin->lv2, 44100.0, plugin->bundle, noFeatures);
        if (instance->handle != NULL && plugin->lv2->activate != NULL) plugin->lv2->activate(instance->handle);
    }
    return instance->handle != NULL;
}

static void Connect(const Instance *instance, size_t port, float *data)
{
    if (instance->plugin->ladspa != NULL)
        instance->plugin->ladspa->connect_port(instance->handle, (unsigned long)port, data);
    else
        instance->plugin->lv2->connect_port(instance->handle, (uint32_t)port, data);
}

static void RunBlock(const Instance *instance, size_t frames)
{
    if (instance->plugin->ladspa != NULL)
        instance->plugin->ladspa->run(instance->handle, (unsigned long)frames);
    else
        instance->plugin->lv2->run(instance->handle, (uint32_t)frames);
}

static void Release(const Instance *instance)
{
    if (instance->plugin->ladspa != NULL) {
        if (instance->plugin->ladspa->deactivate != NULL) instance->plugin->ladspa->deactivate(instance->handle);
        instance->plugin->ladspa->cleanup(instance->handle);
    } else {
        if (instance->plugin->lv2->deactivate != NULL) instance->plugin->lv2->deactivate(instance->handle);
        instance->plugin->lv2->cleanup(instance->handle);
    }
}

/* Runs `input` through a new instance of `plugin` as the case says: its
 * audio ports connected to block-sized host buffers that move along the
 * input, as a host hands out its own buffers, its control inputs to the
 * case's values or their defaults, its control outputs to values of their
 * own.  hex: the SHA-256 of the output's float bytes.  0 on failure. */
static int RunCase(const Plugin *plugin, const Case *c, const float *input, size_t frames, char hex[65])
{
    float controls[MAX_PORTS];
    float *in = NULL, *out = NULL, *all = malloc(frames * sizeof *all);
    const size_t block = c->block == 0 ? frames : c->block;
    size_t i, done, blockIndex;
    int s, pitch = FindControl(plugin, "pitch");
    Instance instance;

    if (all == NULL || (in = malloc(block * sizeof *in)) == NULL || (out = malloc(block * sizeof *out)) == NULL) {
        free(all);
        free(in);
        return 0;
    }
    if (c->flags & IN_PLACE) {
        free(out);
        out = in;
    }
    for (i = 0; i < plugin->count; ++i) controls[i] = plugin->ports[i].initial;
    for (s = 0; s < MAX_SETTINGS && c->controls->settings[s].symbol != NULL; ++s) {
        const int port = FindControl(plugin, c->controls->settings[s].symbol);
        if (port < 0) {
            Fail("the plugin has one control input for each setting", c->controls->settings[s].symbol);
            goto failed;
        }
        controls[port] = c->controls->settings[s].value;
    }
    if ((c->flags & PITCH_SWEEP) && pitch < 0) {
        Fail("the plugin has one pitch control", plugin->standard);
        goto failed;
    }
    if (!Instantiate(plugin, &instance)) {
        Fail("the plugin instantiates", plugin->standard);
        goto failed;
    }
    for (i = 0; i < plugin->count; ++i) {
        switch (plugin->ports[i].kind) {
        case AUDIO_IN: Connect(&instance, i, in); break;
        case AUDIO_OUT: Connect(&instance, i, out); break;
        default: Connect(&instance, i, &controls[i]); break;
        }
    }
    for (done = 0, blockIndex = 0; done < frames; done += block, ++blockIndex) {
        const size_t n = frames - done < block ? frames - done : block;
        if (c->flags & PITCH_SWEEP) controls[pitch] = (float)((int)(blockIndex % 49) - 24) * 0.75f;
        memcpy(in, input + done, n * sizeof *in);
        RunBlock(&instance, n);
        memcpy(all + done, out, n * sizeof *out);
    }
    Release(&instance);
    /* float bytes as the machine holds them: both platforms are little-endian */
    GoldenSha256Hex((const uint8_t *)all, frames * sizeof *all, hex);
    if (out != in) free(out);
    free(in);
    free(all);
    return 1;
failed:
    if (out != in) free(out);
    free(in);
    free(all);
    return 0;
}

/* --- input and digests ------------------------------------------------------------ */

static uint32_t Le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

/* The samples of a mono 16-bit WAVE as the plugins take them: s / 32768. */
static float *ReadSpeech(const char *path, size_t *frames)
{
    GoldenBuffer file;
    size_t at = 12, i;
    float *samples = NULL;
    if (GoldenReadFile(path, &file) != 0) return NULL;
    while (file.size >= 12 && at + 8 <= file.size) {
        const uint32_t size = Le32(file.bytes + at + 4);
        if (memcmp(file.bytes + at, "data", 4) == 0) {
            const size_t bytes = size <= file.size - at - 8 ? size : file.size - at - 8;
            *frames = bytes / 2;
            samples = malloc(*frames * sizeof *samples);
            for (i = 0; samples != NULL && i < *frames; ++i) {
                const int16_t s = (int16_t)(file.bytes[at + 8 + 2 * i] | file.bytes[at + 9 + 2 * i] << 8);
                samples[i] = (float)s / 32768.0f;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    GoldenFree(&file);
    return samples;
}

/* The digest of `key` ("STANDARD CASE") in the digests file; 0 when absent. */
static int Expected(const GoldenBuffer *digests, const char *key, char hex[65])
{
    const char *p = (const char *)digests->bytes, *end = p + digests->size;
    const size_t length = strlen(key);
    while (p < end) {
        const char *line = p, *eol = memchr(p, '\n', (size_t)(end - p));
        if (eol == NULL) eol = end;
        if ((size_t)(eol - line) == length + 65 && memcmp(line, key, length) == 0 && line[length] == ' ') {
            memcpy(hex, line + length + 1, 64);
            hex[64] = 0;
            return 1;
        }
        p = eol + 1;
    }
    return 0;
}

enum { MAX_CASES = sizeof CONTROLS / sizeof *CONTROLS * sizeof BLOCKS / sizeof *BLOCKS + 3 };

/* The table: every control setting with every block size, and the runs
 * besides it; the number of cases. */
static size_t BuildCases(Case *cases)
{
    size_t count = 0, k, b;
    for (k = 0; k < sizeof CONTROLS / sizeof *CONTROLS; ++k)
        for (b = 0; b < sizeof BLOCKS / sizeof *BLOCKS; ++b, ++count) {
            cases[count].controls = &CONTROLS[k];
            cases[count].block = BLOCKS[b];
            cases[count].flags = 0;
        }
    cases[count].controls = &CONTROLS[0];
    cases[count].block = 512;
    cases[count++].flags = IN_PLACE;
    cases[count].controls = &CONTROLS[4];
    cases[count].block = 100;
    cases[count++].flags = IN_PLACE;
    cases[count].controls = &CONTROLS[0];
    cases[count].block = 300;
    cases[count++].flags = PITCH_SWEEP;
    for (k = 0; k < count; ++k) {
        Case *c = &cases[k];
        if (c->block == 0)
            snprintf(c->name, sizeof c->name, "%s/whole", c->controls->name);
        else
            snprintf(c->name, sizeof c->name, "%s/%u", c->controls->name, c->block);
        if (c->flags & IN_PLACE) strcat(c->name, "/in-place");
        if (c->flags & PITCH_SWEEP) strcat(c->name, "/pitch-sweep");
    }
    return count;
}

static int Main(int argc, char **argv)
{
    static Plugin plugins[2];
    static Case cases[MAX_CASES];
    static char hexes[2][MAX_CASES][65];
    static char text[2 * MAX_CASES * 192];
    const int writing = argc == 6 && strcmp(argv[1], "--write") == 0;
    GoldenBuffer digests, written;
    float *speech;
    size_t frames = 0, length = 0, count, run = 0, p, k;

    if (argc != 6 || !(writing || strcmp(argv[1], "--check") == 0)) {
        fprintf(stderr, "usage: quorbel_plugin_host --write|--check DIGESTS SAMPLE LADSPA-MODULE LV2-BUNDLE\n");
        return 2;
    }
    if ((speech = ReadSpeech(argv[3], &frames)) == NULL || frames == 0) {
        fprintf(stderr, "host: cannot read the samples of %s\n", argv[3]);
        return 2;
    }
    if (!writing && GoldenReadFile(argv[2], &digests) != 0) {
        fprintf(stderr, "host: cannot read %s (the native build's plugin_host_reference test writes it)\n", argv[2]);
        return 2;
    }
    if (!DescribeLadspa(&plugins[0], argv[4]) || !DescribeLv2(&plugins[1], argv[5])) {
        printf("host: the plugins could not be loaded\n");
        return 1;
    }
    count = BuildCases(cases);
    for (p = 0; p < 2; ++p) {
        const Plugin *plugin = &plugins[p];
        printf("%s: %lu ports:", plugin->standard, (unsigned long)plugin->count);
        for (k = 0; k < plugin->count; ++k) printf(" [%s]", plugin->ports[k].symbol);
        printf("\n");
        for (k = 0; k < count; ++k) {
            char key[160], expected[65];
            snprintf(key, sizeof key, "%s %s", plugin->standard, cases[k].name);
            ++run;
            if (!RunCase(plugin, &cases[k], speech, frames, hexes[p][k])) {
                Fail("the case runs", key);
                continue;
            }
            if (writing) {
                length += (size_t)snprintf(text + length, sizeof text - length, "%s %s\n", key, hexes[p][k]);
            } else if (!Expected(&digests, key, expected)) {
                Fail("the Linux plugin's digest of the case is recorded", key);
            } else if (strcmp(hexes[p][k], expected) != 0) {
                Fail("the same output bytes as the Linux plugin", key);
            }
        }
    }
    /* Both plugins are the same instance behind two standards. */
    for (k = 0; k < count; ++k)
        if (strcmp(hexes[0][k], hexes[1][k]) != 0) Fail("the LADSPA and the LV2 plugin give the same bytes", cases[k].name);
    if (writing) {
        written.bytes = (uint8_t *)text;
        written.size = length;
        if (GoldenWriteFile(argv[2], &written) != 0) {
            fprintf(stderr, "host: cannot write %s\n", argv[2]);
            return 2;
        }
        printf("host: %lu digests of %lu frames each written to %s, %d failed\n", (unsigned long)run,
               (unsigned long)frames, argv[2], failures);
    } else {
        printf("host: %lu cases of %lu frames each against %s, %d failed\n", (unsigned long)run,
               (unsigned long)frames, argv[2], failures);
        GoldenFree(&digests);
    }
    free(speech);
    return failures == 0 ? 0 : 1;
}

#if defined(_WIN32)
/* Wide arguments, so that no path goes through the ANSI code page. */
int wmain(int argc, wchar_t **wargv) { return GoldenWideMain(argc, wargv, Main); }
#else
int main(int argc, char **argv) { return Main(argc, argv); }
#endif
