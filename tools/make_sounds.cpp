// Makes the program's four wave files: make_sounds OUTDIR
// Plain standard C++, fixed noise seed, so every run writes the same bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

using Samples = std::vector<double>;  // -1 .. 1

void put16(std::ofstream& f, uint16_t v)
{
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    f.write(b, 2);
}

void put32(std::ofstream& f, uint32_t v)
{
    put16(f, uint16_t(v & 0xffff));
    put16(f, uint16_t(v >> 16));
}

// 16-bit PCM mono, little-endian, the plain 44-byte header every reader knows.
bool writeWav(const std::string& path, const Samples& s)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    const uint32_t dataBytes = uint32_t(s.size() * 2);
    f.write("RIFF", 4);
    put32(f, 36 + dataBytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);                 // PCM
    put16(f, 1);                 // mono
    put32(f, kRate);
    put32(f, kRate * 2);         // bytes per second
    put16(f, 2);                 // block align
    put16(f, 16);                // bits per sample
    f.write("data", 4);
    put32(f, dataBytes);
    for (double v : s) {
        const double c = std::clamp(v, -1.0, 1.0);
        put16(f, uint16_t(int16_t(std::lround(c * 32767.0))));
    }
    return bool(f);
}

// Scale to a given peak so no effect clips and they sit at similar loudness.
void normalize(Samples& s, double peak)
{
    double m = 0;
    for (double v : s)
        m = std::max(m, std::abs(v));
    if (m > 0)
        for (double& v : s)
            v *= peak / m;
}

int samplesFor(double seconds) { return int(std::lround(seconds * kRate)); }

// A raised-cosine fade over the first and last `fade` samples, so a sound starts and ends
// at exactly zero and never clicks.
void fadeEnds(Samples& s, int fade)
{
    const int n = int(s.size());
    fade = std::min(fade, n / 2);
    for (int i = 0; i < fade; ++i) {
        const double g = 0.5 - 0.5 * std::cos(kPi * i / fade);
        s[i] *= g;
        s[n - 1 - i] *= g;
    }
}

double midiHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Fixed-seed generator for the noise of the scratch.
struct Lcg {
    uint32_t x = 0x2545F491u;
    double next()
    {
        x = x * 1664525u + 1013904223u;
        return double(x >> 8) / double(1u << 23) - 1.0;
    }
};

// A needle-on-vinyl scratch: a short burst of band-limited noise whose brightness sweeps
// down, with a click at its start.
Samples scratch()
{
    const int n = samplesFor(0.14);
    Samples s(n);
    Lcg rng;
    double lp = 0, lp2 = 0;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / n;
        const double cutoff = 0.55 - 0.45 * t;  // one-pole coefficient: bright to dull
        lp += cutoff * (rng.next() - lp);
        lp2 += 0.08 * (lp - lp2);
        const double band = lp - lp2;  // remove the rumble
        const double env = std::exp(-5.0 * t) * (1.0 + 0.6 * std::sin(2 * kPi * 38 * t * 0.14));
        s[i] = band * env;
    }
    // The click: one cycle of 1.8 kHz at the very start.
    const int clickLen = kRate / 1800;
    for (int i = 0; i < clickLen; ++i)
        s[i] += 0.45 * std::sin(2 * kPi * i / clickLen);
    fadeEnds(s, samplesFor(0.004));
    normalize(s, 0.7);
    return s;
}

// A soft blip that glides up and back down, like a rewinding tape stopping.
Samples undo()
{
    const int n = samplesFor(0.22);
    Samples s(n);
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / n;
        const double hz = 520.0 + 560.0 * std::sin(kPi * t);  // up, then back down
        phase += 2 * kPi * hz / kRate;
        const double env = std::sin(kPi * t) * std::exp(-1.2 * t);
        s[i] = 0.55 * env * (std::sin(phase) + 0.25 * std::sin(2 * phase));
    }
    fadeEnds(s, samplesFor(0.005));
    normalize(s, 0.6);
    return s;
}

// One tone for the warning, with odd harmonics for a buzzer's edge.
void addTone(Samples& s, int from, int len, double hz, double amp)
{
    for (int i = 0; i < len && from + i < int(s.size()); ++i) {
        const double p = 2 * kPi * hz * i / kRate;
        const double t = double(i) / len;
        const double env = std::min(1.0, t * 40) * std::min(1.0, (1 - t) * 20);
        s[from + i] += amp * env * (std::sin(p) + 0.3 * std::sin(3 * p) + 0.12 * std::sin(5 * p));
    }
}

// Two falling tones: high, then low.
Samples error()
{
    const int tone = samplesFor(0.16), gap = samplesFor(0.04);
    Samples s(2 * tone + gap, 0.0);
    addTone(s, 0, tone, 880.0, 0.42);
    addTone(s, tone + gap, tone, 587.33, 0.42);
    fadeEnds(s, samplesFor(0.003));
    normalize(s, 0.55);
    return s;
}

// A little tune for the credits, played in a loop. Every note and every bass note fades in
// and out to zero within its own length, and the tune is a whole number of notes long, so
// the last sample and the first are both zero and the loop point is silent.
Samples dedasi()
{
    constexpr double bpm = 150.0;
    const int eighth = int(std::lround(kRate * 30.0 / bpm));  // samples in an eighth note
    // Melody in eighths (MIDI notes, 0 = rest): two bars of a bouncy C major line, then an
    // answer that comes home to C.
    const int melody[] = {
        72, 76, 79, 76, 77, 81, 79, 0,
        76, 79, 84, 79, 81, 79, 77, 76,
        74, 77, 81, 77, 76, 79, 77, 74,
        72, 74, 76, 79, 76, 74, 72, 0,
    };
    // Bass in quarter notes.
    const int bass[] = {48, 55, 53, 55, 48, 55, 53, 55, 50, 57, 48, 55, 50, 55, 48, 48};
    const int steps = int(sizeof melody / sizeof melody[0]);
    Samples s(size_t(steps) * eighth, 0.0);
    const int fade = samplesFor(0.006);

    auto note = [&](int start, int len, double hz, double amp, bool bell) {
        for (int i = 0; i < len; ++i) {
            const double p = 2 * kPi * hz * i / kRate;
            const double t = double(i) / kRate;
            double v = bell ? (std::sin(p) + 0.35 * std::sin(2 * p) * std::exp(-t * 18))
                                  * std::exp(-t * 5.5)
                            : (std::sin(p) + 0.2 * std::sin(3 * p)) * std::exp(-t * 3.0);
            // Each note starts and stops at zero.
            if (i < fade)
                v *= 0.5 - 0.5 * std::cos(kPi * i / fade);
            if (len - 1 - i < fade)
                v *= 0.5 - 0.5 * std::cos(kPi * (len - 1 - i) / fade);
            s[size_t(start + i)] += amp * v;
        }
    };
    for (int k = 0; k < steps; ++k)
        if (melody[k])
            note(k * eighth, eighth, midiHz(melody[k]), 0.42, true);
    for (int k = 0; k < int(sizeof bass / sizeof bass[0]); ++k)
        note(k * 2 * eighth, 2 * eighth, midiHz(bass[k]), 0.28, false);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sounds OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const struct {
        const char* name;
        Samples (*make)();
    } sounds[] = {{"scratch.wav", scratch}, {"undo.wav", undo}, {"error.wav", error},
                  {"dedasi.wav", dedasi}};
    for (const auto& snd : sounds) {
        const std::string path = dir + "/" + snd.name;
        if (!writeWav(path, snd.make())) {
            std::fprintf(stderr, "make_sounds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
