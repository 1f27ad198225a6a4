#pragma once
// The program's one pseudo-random generator. It is never seeded, so every run of the
// program draws the same sequence, and every user continues where the last one stopped.
#include <cstdint>

namespace rng {

// A generator in the old desktop's style: a 24-bit linear congruential sequence.
class Generator {
public:
    // The next value in [0, 1).
    double next();

private:
    uint32_t state_ = 0x50000;
};

// The next value of the program-wide generator, in [0, 1).
double rnd();

} // namespace rng
