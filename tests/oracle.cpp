// SPDX-License-Identifier: MIT
#include "oracle.h"

#include <cmath>
#include <cstdio>

namespace oracle {

// With only coeffs[0] nonzero the filter has no feedback, and a windowPower of 0 gives pulses of
// height 0, so Step returns 0 until the first Refresh.
void Reset(Engine *engine) {
    for (int i = 0; i < RING; ++i) {
        engine->inputRing[i] = 0.0;
        engine->outputRing[i] = 0.0;
    }
    engine->writeIndex = 0;
    engine->framesDone = 0;
    engine->sinceRefresh = 0;
    engine->coeffs[0] = 1.0;
    for (int j = 1; j <= ORDER; ++j) engine->coeffs[j] = 0.0;
    engine->windowPower = 0.0;
    engine->pulsePeriod = PULSE_EVERY;
}

void Refresh(Engine *engine, Stats *stats) {
    const int n = engine->writeIndex;
    // x(t): the input sample t frames before the newest one.
    auto x = [engine, n](int t) { return engine->inputRing[(n - t + RING) % RING]; };

    // Autocorrelation: 513 - k products per lag, newest first, over 512.
    double r[ORDER + 1];
    for (int k = 0; k <= ORDER; ++k) {
        double sum = 0.0;
        // The two indices never pass t = 512, so a longer lag has fewer products (485 at k = 28)
        // but the same divisor. The order of the additions decides the rounding, so changing it
        // can change output bits.
        for (int t = 0; t <= 512 - k; ++t) sum = sum + x(t) * x(t + k);
        r[k] = sum * (1.0 / 512.0);
    }
    engine->windowPower = r[0];

    // Levinson-Durbin to order 28.
    double E[ORDER + 1];
    double K[ORDER + 1];
    double M[ORDER + 1][ORDER + 1];
    E[0] = r[0];
    // Row i of M holds the order-i predictor, built from row i - 1 alone. At i = 1 the inner loops
    // are empty and K[1] = -(r[1] / r[0]).
    for (int i = 1; i <= ORDER; ++i) {
        double acc = r[i];
        for (int j = 1; j <= i - 1; ++j) acc = acc + r[i - j] * M[i - 1][j];
        // No division by a zero error; reflections up to magnitude 2 pass.
        if (E[i - 1] != 0.0 && std::fabs(acc) <= 2.0 * std::fabs(E[i - 1]))
            K[i] = -(acc / E[i - 1]);
        else
            K[i] = 0.0;
        M[i][i] = K[i];
        // A reflection above 1 in magnitude turns the error negative (K = 2 gives -3 times the
        // previous E), hence the fabs on both sides of the test above.
        E[i] = (1.0 - K[i] * K[i]) * E[i - 1];
        for (int j = 1; j <= i - 1; ++j) M[i][j] = M[i - 1][j] + K[i] * M[i - 1][i - j];
    }
    engine->coeffs[0] = 1.0;
    for (int j = 1; j <= ORDER; ++j) engine->coeffs[j] = M[ORDER][j];

    stats->refreshes++;
    // The oldest sample sits at n - 512. The first refresh falls on slot 512 and just fits; the
    // second, at frame 1024, has n = 24 and wraps.
    if (n < 512) stats->wrappedWindows++;
    if (r[0] == 0.0) stats->silentWindows++;
}

int16_t ToSample(double y, Stats *stats) {
    // NaN has to go first: it fails both range tests below and would reach the integer cast, which
    // is undefined for it.
    if (std::isnan(y)) {
        stats->notANumber++;
        return 0;
    }
    // Truncating before the comparisons means 32767.9 becomes 32767 and is not counted as clipped;
    // the same holds for -32768.9.
    const double v = std::trunc(y * 32767.0);
    if (v > 32767.0) {
        stats->clippedHigh++;
        return 32767;
    }
    if (v < -32768.0) {
        stats->clippedLow++;
        return -32768;
    }
    return static_cast<int16_t>(v);
}

int16_t Step(Engine *engine, int16_t sample, Stats *stats) {
    const int n = engine->writeIndex;
    engine->inputRing[n] = static_cast<double>(sample) * (1.0 / 32768.0);

    // The sample is already in the ring, so the window includes it, and the new coefficients and
    // power apply to this same frame. The counter first reaches 512 on the 513th call, just when
    // 513 samples exist.
    if (engine->sinceRefresh >= REFRESH_EVERY) {
        Refresh(engine, stats);
        engine->sinceRefresh = 0;
    }
    engine->sinceRefresh = engine->sinceRefresh + 1;

    double e = 0.0;
    // pulsePeriod must not be 0. Frame 512 is a multiple of 128, so the first refresh is followed
    // at once by a pulse of the new height.
    if (engine->framesDone % engine->pulsePeriod == 0) e = std::sqrt(engine->windowPower);

    double y = e;
    // Feedback uses the unrounded, unclamped doubles of the last 28 frames, so clipping in
    // ToSample never alters the filter's state.
    for (int j = 1; j <= ORDER; ++j) y = y - engine->outputRing[(n - j + RING) % RING] * engine->coeffs[j];
    engine->outputRing[n] = y;

    const int16_t out = ToSample(y, stats);
    engine->writeIndex = (n + 1) % RING;
    engine->framesDone = engine->framesDone + 1;
    stats->frames++;
    return out;
}

namespace {

// The input file as a sequential reader sees it.
struct Reader {
    const std::vector<uint8_t> &bytes;
    size_t position;

    // One 16-bit little-endian word; false when fewer than two bytes are
    // left (a lone last byte is consumed and lost, as fread consumes it).
    bool ReadWord(int16_t *word) {
        if (position + 2 > bytes.size()) {
            position = bytes.size();
            return false;
        }
        *word = static_cast<int16_t>(static_cast<uint16_t>(bytes[position] | bytes[position + 1] << 8));
        position += 2;
        return true;
    }
};

// Starts at the highest byte: 44 AC 00 00 (hex) gives 0xAC44 = 44100. The caller must ensure that
// at + size lies within b.
uint32_t Le(const std::vector<uint8_t> &b, size_t at, int size) {
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

void PutLe(std::vector<uint8_t> *out, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t> *out, const char *text) {
    for (const char *p = text; *p != 0; ++p) out->push_back(static_cast<uint8_t>(*p));
}

void Append(std::string *report, const char *format, long long value) {
    char line[64];
    std::snprintf(line, sizeof line, format, value);
    *report += line;
}

}  // namespace

std::vector<uint8_t> ProcessFile(const std::vector<uint8_t> &input, std::string *report, Stats *stats) {
    Stats ignored;
    // Lets Step and ToSample count without testing for null.
    if (stats == nullptr) stats = &ignored;
    *stats = Stats();
    std::string text;

    // Input header at its fixed offsets.
    text += "Wave data is\n";
    const uint16_t channels = static_cast<uint16_t>(Le(input, 22, 2));
    const int32_t sampleRate = static_cast<int32_t>(Le(input, 24, 4));
    const uint32_t dataSize = Le(input, 40, 4);
    // Both divisions round down: 7 bytes in stereo give 3 words, then 1 frame.
    const uint32_t frameCount = (dataSize / 2u) / channels;
    Append(&text, "Channel       = %lld ch\n", channels);
    Append(&text, "Sample rate   = %lld Hz \n", sampleRate);
    Append(&text, "Sample number = %lld\n", frameCount);

    // Output header, 32-bit unsigned products.
    std::vector<uint8_t> out;
    const uint32_t outDataSize = uint32_t(channels) * frameCount * 2u;
    PutText(&out, "RIFF");
    PutLe(&out, outDataSize + 36u, 4);
    PutText(&out, "WAVEfmt ");
    PutLe(&out, 16, 4);
    PutLe(&out, 1, 2);
    PutLe(&out, channels, 2);
    PutLe(&out, static_cast<uint32_t>(sampleRate), 4);
    PutLe(&out, uint32_t(channels) * static_cast<uint32_t>(sampleRate) * 2u, 4);
    // PutLe keeps the low 16 bits, so 65535 channels store 65534 here.
    PutLe(&out, uint32_t(channels) * 2u, 2);
    PutLe(&out, 16, 2);
    PutText(&out, "data");
    PutLe(&out, outDataSize, 4);
    text += "\nOutput WAVE data is\n";
    Append(&text, "Channel       = %lld ch\n", channels);
    Append(&text, "Sample rate   = %lld Hz \n", sampleRate);
    Append(&text, "Sample number = %lld\n", (outDataSize / channels) / 2u);

    // The sample loop, one word at a time from byte 44.
    Engine engine;
    Reset(&engine);
    Reader reader{input, 44};
    // Except in stereo, each word is one frame, whatever the channel count. The declared size is
    // consulted only once the words run out, so words beyond it are processed too.
    for (;;) {
        int16_t sample;
        if (!reader.ReadWord(&sample)) {
            if (engine.framesDone >= frameCount) break;
            // Never more than 1 GiB of padding: past that, none.
            if (channels != 2 && stats->paddedFrames == 0 && 2 * uint64_t(frameCount - engine.framesDone) > (1u << 30))
                break;
            // A padding zero goes through Step like a real sample, so the filter keeps ringing and
            // refreshes continue.
            sample = 0;
            stats->paddedFrames++;
        }
        const int16_t result = Step(&engine, sample, stats);
        PutLe(&out, static_cast<uint16_t>(result), 2);
        // The second word is read only to skip it; both channels get the first one's result. If it
        // is missing, the output ends on a single word, so stereo pads at most one frame.
        if (channels == 2) {
            int16_t second;
            if (!reader.ReadWord(&second)) break;
            PutLe(&out, static_cast<uint16_t>(result), 2);
        }
    }

    if (report != nullptr) *report = text;
    return out;
}

}  // namespace oracle
