#pragma once
// The about windows' slide-in, as plain logic over whatever holds the three windows, so
// the timer, the tests and a model of a screen all run the same steps.
#include <array>
#include <cstdint>

namespace slide {

// What a tick needs of the three windows (0 Form2, 1 Form3, 2 Form4).
class Windows {
public:
    virtual ~Windows() = default;
    // False when the window is gone: it is then passed over, never re-created.
    virtual bool exists(int i) const = 0;
    // The outer left edge, twips, as the window system keeps it.
    virtual double left(int i) const = 0;
    virtual void setLeft(int i, double twips) = 0;
    // The client width in twips.
    virtual double clientWidth(int i) const = 0;
    // All three have arrived: stop the slide, start the animations.
    virtual void arrived() = 0;
};

// One tick of Timer2: move the window of slideState by slideStep, or finish.
void tick(int16_t& slideState, int16_t slideStep, double screenWidthTwips, Windows& w);

// Where the three windows start: just beyond the right edge of the screen.
constexpr std::array<double, 3> startOffset{10, 510, 1010};
// Client widths in twips of Form2, Form3, Form4.
constexpr std::array<double, 3> clientWidths{5790, 5805, 5745};
constexpr int16_t step = 2000;

// On a screen of the given width in pixels: how
// many ticks each window takes to arrive, and on which tick the animations start.
struct Schedule {
    std::array<int, 3> ticks;
    int animationTick;
};
Schedule schedule(int screenWidthPx);

} // namespace slide
