// Sound content of the demo pack: the 35 effects as generated tones and noises in their table
// formats, the three long sounds at their table sizes, and a short movie with sound in the data
// folder (the briefings' fallback movie).
#include "tools/mkfixture/fixture.h"

#include "platform/movie.h"
#include "shell/sound.h"
#include "shell/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 11025.0;

// Deterministic noise in -1..1.
struct noise {
    uint32_t state;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return double(int32_t(state)) / 2147483648.0;
    }
};

using wave = std::vector<double>;  // samples in -1..1

// Sine sweep from f0 to f1 Hz with an exponential decay; `decay` 0 keeps the level.
wave tone(double seconds, double f0, double f1, double decay, double level = 0.8)
{
    size_t n = size_t(seconds * RATE);
    wave w(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = double(i) / double(n);
        phase += 2 * PI * (f0 + (f1 - f0) * t) / RATE;
        w[i] = level * std::sin(phase) * std::exp(-decay * t);
    }
    return w;
}

// Noise through a one-pole low-pass (cut 0..1, small = darker) with a decay.
wave hiss(double seconds, double cut, double decay, uint32_t seed, double level = 0.9)
{
    size_t n = size_t(seconds * RATE);
    wave w(n);
    noise r{seed};
    double y = 0;
    for (size_t i = 0; i < n; ++i) {
        y += cut * (r.next() - y);
        double t = double(i) / double(n);
        w[i] = level * y / std::sqrt(cut) * std::exp(-decay * t);
    }
    return w;
}

wave mix(const wave& a, const wave& b)
{
    wave w(std::max(a.size(), b.size()), 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        w[i] += a[i];
    for (size_t i = 0; i < b.size(); ++i)
        w[i] += b[i];
    return w;
}

wave then(wave a, const wave& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

wave silence(double seconds) { return wave(size_t(seconds * RATE), 0.0); }

// A beep pattern: `count` beeps of `on` seconds every `period` seconds.
wave beeps(int count, double f, double on, double period)
{
    wave w;
    for (int i = 0; i < count; ++i)
        w = then(then(w, tone(on, f, f, 1.0, 0.6)), silence(period - on));
    return w;
}

// A buzzing vowel-like voice: pulses at a pitch through two resonances, as a stand-in for speech.
wave voice(double seconds, double pitch, double f1, double f2, int syllables)
{
    size_t n = size_t(seconds * RATE);
    wave w(n);
    double r1 = 0, i1 = 0, r2 = 0, i2 = 0, phase = 0;
    for (size_t k = 0; k < n; ++k) {
        double t = double(k) / double(n);
        phase += pitch * (1.0 - 0.2 * t) / RATE;
        double pulse = phase - std::floor(phase) < 0.1 ? 1.0 : 0.0;
        // Two damped resonators.
        double c1 = std::cos(2 * PI * f1 / RATE), s1 = std::sin(2 * PI * f1 / RATE);
        double c2 = std::cos(2 * PI * f2 / RATE), s2 = std::sin(2 * PI * f2 / RATE);
        double nr1 = 0.97 * (r1 * c1 - i1 * s1) + pulse, ni1 = 0.97 * (r1 * s1 + i1 * c1);
        double nr2 = 0.95 * (r2 * c2 - i2 * s2) + pulse, ni2 = 0.95 * (r2 * s2 + i2 * c2);
        r1 = nr1, i1 = ni1, r2 = nr2, i2 = ni2;
        double envelope = std::pow(std::sin(PI * std::fmod(t * syllables, 1.0)), 0.5);
        w[k] = 0.06 * (r1 + 0.6 * r2) * envelope;
    }
    return w;
}

// A seamless loop: whole periods of a hum with overtones.
wave hum(size_t samples, int periods, double level)
{
    wave w(samples);
    for (size_t i = 0; i < samples; ++i) {
        double x = 2 * PI * double(periods) * double(i) / double(samples);
        w[i] = level * (0.6 * std::sin(x) + 0.25 * std::sin(2 * x) + 0.15 * std::sin(5 * x));
    }
    return w;
}

fixture_bytes encode(const wave& w, uint32_t bits)
{
    fixture_bytes b;
    for (double v : w) {
        v = std::clamp(v, -1.0, 1.0);
        if (bits == 16)
            fixture_put_u16(b, uint16_t(int16_t(std::lround(v * 30000.0))));
        else
            b.push_back(uint8_t(std::lround(128.0 + v * 120.0)));
    }
    return b;
}

wave effect(int id)
{
    switch (id) {
    case 0: return hum(11025, 63, 0.7);                                   // Engine (loops)
    case 1: return mix(hiss(0.9, 0.3, 3, 1), tone(0.9, 300, 180, 2, 0.3)); // Missile1
    case 2: return mix(hiss(1.1, 0.2, 2.5, 2), tone(1.1, 220, 120, 2, 0.3));
    case 3: return tone(0.5, 1400, 200, 4);                               // Plasma
    case 4: return tone(0.3, 2600, 900, 3);                               // Laser
    case 5: return hiss(0.4, 0.05, 6, 3);                                 // GroundHit
    case 6: return beeps(3, 880, 0.08, 0.16);                             // Threat Beep
    case 7: return beeps(1, 1320, 0.06, 0.1);                             // LockBeep
    case 8: return hiss(1.4, 0.08, 4, 4);                                 // Explosion1
    case 9: return mix(hiss(1.7, 0.05, 3, 5), tone(1.7, 70, 40, 3, 0.4));  // Explosion2
    case 10: return then(hiss(0.03, 0.8, 1, 6), tone(0.4, 180, 120, 5));  // Release_mine
    case 11: return then(tone(0.15, 600, 600, 1), tone(0.15, 450, 450, 1)); // BelowAbove
    case 12: return then(hiss(0.02, 0.9, 2, 7), tone(0.08, 1800, 1800, 4)); // Change Weapon
    case 13:                                                                 // MetalHit
        return mix(mix(tone(0.8, 523, 523, 5, 0.4), tone(0.8, 1307, 1307, 6, 0.3)), tone(0.8, 2291, 2291, 8, 0.2));
    case 14: return hiss(0.6, 0.4, 1, 8, 0.5);                            // GroundScrap
    case 15: return tone(0.6, 300, 1500, 1);                              // PowerUp
    case 16: return beeps(2, 1046, 0.1, 0.15);                            // NewMessage
    case 17: return tone(0.25, 110, 100, 1, 0.6);                         // No Weapon
    case 18: return hiss(0.03, 0.9, 5, 9);                                // Switch
    case 19: return beeps(1, 1568, 0.12, 0.15);                           // DockBeep
    case 20: return mix(hiss(0.5, 0.05, 5, 10), tone(0.5, 90, 60, 5, 0.5));  // Dock In
    case 21: return hum(11025, 47, 0.5);                                  // Building1 (loops)
    case 22: return hum(11025 * 2, 71, 0.5);                              // Building2 (loops)
    case 23: return mix(hiss(1.2, 0.1, 0.5, 11, 0.4), tone(1.2, 80, 160, 0.5, 0.4));  // Open Base
    case 24: return mix(hiss(1.2, 0.1, 0.5, 12, 0.4), tone(1.2, 160, 80, 0.5, 0.4));  // Close Base
    case 25: return voice(1.2, 120, 700, 1200, 3);                        // spoken warnings
    case 26: return voice(1.1, 120, 500, 1500, 3);
    case 27: return voice(0.8, 120, 600, 1000, 2);
    case 28: return voice(0.9, 125, 400, 2000, 2);
    case 29: return voice(1.6, 115, 650, 1100, 5);
    case 30: return voice(1.6, 115, 450, 1700, 5);
    case 31: return voice(1.5, 118, 550, 1300, 5);
    case 32: return voice(1.2, 122, 350, 2200, 4);
    case 33: return then(tone(0.12, 784, 784, 2), tone(0.25, 1175, 1175, 3));  // Enter
    case 34: return tone(0.2, 660, 500, 3);                               // Kar
    default: return silence(0.1);
    }
}

// A long sound: notes of (frequency, seconds), stereo 16-bit at 22050 Hz, padded or cut to size.
fixture_bytes long_sound(const std::vector<std::pair<double, double>>& notes, uint32_t size, double level)
{
    fixture_bytes b;
    b.reserve(size);
    const double rate = 22050.0;
    while (b.size() + 4 <= size) {
        for (const auto& [f, seconds] : notes) {
            size_t n = size_t(seconds * rate);
            for (size_t i = 0; i < n && b.size() + 4 <= size; ++i) {
                double t = double(i) / double(n);
                // Each note starts and ends at zero so that every cut and loop is click-free.
                double env = std::sin(PI * t);
                double x = 2 * PI * f * double(i) / rate;
                double v = level * env * (0.7 * std::sin(x) + 0.3 * std::sin(2 * x));
                auto s = uint16_t(int16_t(std::lround(v * 30000.0)));
                fixture_put_u16(b, s);
                fixture_put_u16(b, s);
            }
        }
    }
    b.resize(size, 0);
    return b;
}

void demo_sounds(fixture_output& out)
{
    for (int id = 0; id < SOUND_COUNT; ++id) {
        std::string name = sound_table[id].file;
        for (char& c : name)
            c = char(std::tolower(uint8_t(c)));
        out.pack_files[name] = encode(effect(id), sound_table[id].bits);
    }
    // Completed: a rising major arpeggio; failed: a falling minor line; menu: a bass loop.
    const std::vector<std::pair<double, double>> completed = {
        {261.6, 0.4}, {329.6, 0.4}, {392.0, 0.4}, {523.3, 1.2}, {392.0, 0.4}, {523.3, 1.6}};
    const std::vector<std::pair<double, double>> failed = {
        {440.0, 0.8}, {392.0, 0.8}, {349.2, 0.8}, {329.6, 1.6}, {293.7, 1.0}, {261.6, 2.0}, {220.0, 3.0}};
    const std::vector<std::pair<double, double>> bass = {{55.0, 0.5}, {55.0, 0.5}, {65.4, 0.5}, {73.4, 0.5},
                                                          {82.4, 0.5}, {73.4, 0.5}, {65.4, 0.5}, {49.0, 0.5}};
    const std::vector<std::pair<double, double>>* melodies[STREAM_COUNT] = {&completed, &failed, &bass};
    for (int n = 0; n < STREAM_COUNT; ++n) {
        std::string name = stream_table[n].file;
        for (char& c : name)
            c = char(std::tolower(uint8_t(c)));
        out.pack_files[name] = long_sound(*melodies[n], stream_table[n].size, n == 2 ? 0.9 : 0.6);
    }
}
MKFIXTURE_DEMO("sounds", demo_sounds);

// The fallback movie: 240x140 at 15 frames a second for 3 s, a light disc drifting through a
// darkening blue, with a slow two-note tone. The briefing shows it at (362, 44) in its movie box
// (256 x 140, rows 44-183), above its right text pane at row 198.
constexpr int MOVIE_W = 240, MOVIE_H = 140;

void movie_picture(uint32_t i, uint16_t* px, void*)
{
    double cx = 40.0 + 4.0 * double(i), cy = 70.0 + 30.0 * std::sin(double(i) / 7.0);
    for (int y = 0; y < MOVIE_H; ++y)
        for (int x = 0; x < MOVIE_W; ++x) {
            int blue = 31 - y * 20 / MOVIE_H;
            int green = 8 + ((x + int(i) * 2) / 16 % 2) * 2;
            double d = std::hypot(double(x) - cx, double(y) - cy);
            if (d < 18.0) {
                green = 28;
                blue = 31;
            }
            px[y * MOVIE_W + x] = uint16_t((2 << 10) | (green << 5) | blue);
        }
}

void movie_sound(uint32_t first, uint32_t count, int16_t* samples, void*)
{
    for (uint32_t k = 0; k < count; ++k) {
        double t = double(first + k) / 22050.0;
        double f = t < 1.5 ? 196.0 : 246.9;
        double env = std::sin(PI * std::fmod(t, 1.5) / 1.5);
        auto v = int16_t(std::lround(9000.0 * env * std::sin(2 * PI * f * t)));
        samples[2 * k] = samples[2 * k + 1] = v;
    }
}

void demo_movie(fixture_output& out)
{
    char path[] = "/tmp/mkfixture-movie-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "mkfixture: no temporary file for the movie\n");
        std::exit(1);
    }
    close(fd);
    plat_movie_spec spec{MOVIE_W, MOVIE_H, 1, 15, 45, PLAT_MOVIE_ZMBV, true, movie_picture, movie_sound, nullptr};
    const char* err = nullptr;
    bool ok = plat_movie_write(path, spec, &err);
    fixture_bytes bytes;
    if (ok) {
        FILE* f = std::fopen(path, "rb");
        if (f) {
            int c;
            while ((c = std::fgetc(f)) != EOF)
                bytes.push_back(uint8_t(c));
            std::fclose(f);
        }
    }
    unlink(path);
    if (!ok || bytes.empty()) {
        std::fprintf(stderr, "mkfixture: movie: %s\n", err ? err : "cannot read it back");
        std::exit(1);
    }
    out.data_files["GAMEDATA/qoro.avi"] = std::move(bytes);
}
MKFIXTURE_DEMO("movie", demo_movie);

} // namespace
