/*
 * Each draw advances the state first, then divides by 2^24, never reaching 1.
 */
#include "platform/rng.h"

namespace rng {

double Generator::next()
{
    state_ = (state_ * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu;
    return double(state_) / 16777216.0;
}

double rnd()
{
    static Generator program;
    return program.next();
}

} // namespace rng
