// Writes the sample title's sound data as a C header for its ARM7 driver:
// the two voices' waveforms (16-bit PCM, and 4-bit ADPCM encoded here for
// the chip's decoder) and the tune, with each note's pitch register word.
//   make_sound_data OUTPUT.h
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kPeriod = 64;           // samples per waveform cycle
constexpr int kAdpcmSamples = 1024;   // 16 cycles
constexpr int kAdpcmLoopStart = 256;  // after the decoder's step has grown
constexpr double kPi = 3.14159265358979323846;

// One code applied to (x, q), exactly as the chip decodes it.
void apply(int code, int& x, int& q) {
    static const int diff[8] = {1, 3, 5, 7, 9, 11, 13, 15};
    static const int scale[8] = {230, 230, 230, 230, 307, 409, 512, 614};
    int d = (q * diff[code & 7]) >> 3;
    if (d > 32767) d = 32767;
    x = (code & 8) ? x - d : x + d;
    x = std::clamp(x, -32768, 32767);
    q = std::clamp((q * scale[code & 7]) >> 8, 127, 24576);
}

// Greedy encoder: each sample takes the code whose decoded value lies
// nearest, from the state the decoder itself will hold.
std::vector<unsigned char> encode_adpcm(const std::vector<int>& in) {
    std::vector<unsigned char> out((in.size() + 1) / 2, 0);
    int x = 0, q = 127;
    for (size_t i = 0; i < in.size(); ++i) {
        int best = 0, best_err = -1;
        for (int c = 0; c < 16; ++c) {
            int tx = x, tq = q;
            apply(c, tx, tq);
            const int err = std::abs(tx - in[i]);
            if (best_err < 0 || err < best_err) best = c, best_err = err;
        }
        apply(best, x, q);
        out[i / 2] |= static_cast<unsigned char>(i & 1 ? best << 4 : best);
    }
    return out;
}

// Pitch register word (OCT in bits 14:11, FNS in 9:0) that plays a cycle of
// kPeriod samples at f Hz: 1024 + FNS is the step in 1/1024 of a sample at
// octave 0, at 44,100 output samples a second.
unsigned pitch_word(double f) {
    const double r = f * kPeriod / 44100.0;
    int oct = static_cast<int>(std::floor(std::log2(r)));
    long fns = std::lround((r / std::ldexp(1.0, oct) - 1.0) * 1024.0);
    if (fns >= 1024) fns = 0, ++oct;
    if (oct < -8 || oct > 7) {
        std::fprintf(stderr, "make_sound_data: %.2f Hz is out of the chip's range\n", f);
        std::exit(1);
    }
    return (static_cast<unsigned>(oct & 15) << 11) | static_cast<unsigned>(fns);
}

// Separator before element i of an initialiser with n elements a line.
const char* sep(size_t i, size_t n) { return i == 0 ? "\n  " : i % n ? ", " : ",\n  "; }

double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sound_data OUTPUT.h\n");
        return 2;
    }
    // Melody (ADPCM voice) and bass (PCM voice), one entry a step; 0 rests.
    static const int melody[] = {72, 76, 79, 76, 77, 81, 79, 0, 76, 79, 84, 79, 74, 77, 72, 0};
    static const int bass[] = {48, 0, 43, 0, 41, 0, 43, 0, 48, 0, 40, 0, 43, 0, 48, 0};
    constexpr int kSteps = sizeof melody / sizeof melody[0];
    static_assert(kSteps == sizeof bass / sizeof bass[0]);

    std::vector<int> lead(kAdpcmSamples);
    for (int i = 0; i < kAdpcmSamples; ++i) {
        const double p = 2.0 * kPi * (i % kPeriod) / kPeriod;
        lead[static_cast<size_t>(i)] = static_cast<int>(std::lround(14000.0 * std::sin(p) + 5000.0 * std::sin(2 * p)));
    }
    const std::vector<unsigned char> adpcm = encode_adpcm(lead);

    std::FILE* f = std::fopen(argv[1], "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(f, "/* Made by make_sound_data at build time. */\n");
    std::fprintf(f, "#define SOUND_PCM_SAMPLES %d\n", kPeriod);
    std::fprintf(f, "#define SOUND_ADPCM_SAMPLES %d\n", kAdpcmSamples);
    std::fprintf(f, "#define SOUND_ADPCM_LOOP_START %d\n", kAdpcmLoopStart);
    std::fprintf(f, "#define SOUND_TUNE_STEPS %d\n", kSteps);
    std::fprintf(f, "static const short sound_pcm_wave[%d] __attribute__((aligned(4))) = {", kPeriod);
    for (int i = 0; i < kPeriod; ++i) {
        // A soft-edged triangle for the bass.
        const double t = static_cast<double>(i) / kPeriod;
        const double tri = t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
        std::fprintf(f, "%s%ld", sep(static_cast<size_t>(i), 16), std::lround(12000.0 * tri));
    }
    std::fprintf(f, "};\nstatic const unsigned char sound_adpcm_wave[%zu] __attribute__((aligned(4))) = {",
                 adpcm.size());
    for (size_t i = 0; i < adpcm.size(); ++i) std::fprintf(f, "%s0x%02x", sep(i, 16), adpcm[i]);
    std::fprintf(f, "};\n/* Pitch words per step: melody, bass; 0 is a rest. */\n");
    std::fprintf(f, "static const unsigned int sound_tune[%d][2] = {", kSteps);
    for (int i = 0; i < kSteps; ++i) {
        const unsigned m = melody[i] ? pitch_word(note_hz(melody[i])) | 0x8000u : 0;
        const unsigned b = bass[i] ? pitch_word(note_hz(bass[i])) | 0x8000u : 0;
        std::fprintf(f, "%s{0x%04x, 0x%04x}", sep(static_cast<size_t>(i), 4), m, b);
    }
    std::fprintf(f, "};\n");
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
