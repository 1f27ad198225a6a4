#include "auxiliary/slide.h"

#include "platform/twips.h"

namespace slide {

void tick(int16_t& slideState, int16_t slideStep, double screenWidth, Windows& w)
{
    if (slideState >= 3) {
        w.arrived();
        return;
    }
    const int i = slideState;
    if (!w.exists(i)) {
        ++slideState;
        return;
    }
    w.setLeft(i, w.left(i) - slideStep);
    // The outer left edge against a target from the client width: a window rests at the
    // first step that reaches or passes it, up to one step left of centre.
    if (w.left(i) <= (screenWidth - w.clientWidth(i)) / 2)
        ++slideState;
}

namespace {
// Three windows as the window system keeps them: positions in whole pixels.
class Model : public Windows {
public:
    std::array<double, 3> lefts{};
    bool done = false;
    bool exists(int) const override { return true; }
    double left(int i) const override { return lefts[i]; }
    void setLeft(int i, double t) override { lefts[i] = twips::toPixels(t) * double(twips::perPixel); }
    double clientWidth(int i) const override { return clientWidths[i]; }
    void arrived() override { done = true; }
};
} // namespace

Schedule schedule(int screenWidthPx)
{
    const double sw = double(screenWidthPx) * twips::perPixel;
    Model m;
    for (int i = 0; i < 3; ++i)
        m.setLeft(i, sw + startOffset[i]);
    Schedule s{{0, 0, 0}, 0};
    int16_t state = 0;
    for (int n = 1; n <= 1000 && !m.done; ++n) {
        const int16_t before = state;
        tick(state, step, sw, m);
        if (before < 3)
            ++s.ticks[before];
        if (m.done)
            s.animationTick = n;
    }
    return s;
}

} // namespace slide
