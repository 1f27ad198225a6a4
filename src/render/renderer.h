#pragma once
// The column-shift renderer as plain functions over the shared state and a Surface, so the
// main window's ticks, tests and tools all run the same code.
#include "main/shared_state.h"
#include "platform/surface.h"

#include <QString>

namespace render {

// What a tick needs of the progress window.
class Progress {
public:
    virtual ~Progress() = default;
    // Set statL's caption (creates the window, hidden, when it does not exist).
    virtual void setStatL(const QString& text) = 0;
    // Close the window; nothing when it does not exist.
    virtual void close() = 0;
};

enum class TickResult {
    Nothing,   // the rectangle test failed: nothing done, the timer keeps ticking
    Rendered,  // one column rendered, more to come
    Finished,  // the last column: progress closed, the timer must stop
    Failed,    // a step failed: progress closed, the timer must stop
};

// The displacement of column c, in rows (double precision, the degree as a 32-bit float).
double columnShift(float degree, int c, int selLeft, int width);

// The percentage written for column c: the quotient, times 100, its fraction dropped.
QString percentText(int c, int selLeft, int width);

// One tick of the render timer.
TickResult tick(SharedState& s, Surface& canvas, Progress& progress);

// Run ticks from a drag's corners (press at left, top; release at right, bottom) until the
// renderer stops, as the main window does after the drag; returns the number of ticks.
// Returns 0 when the rectangle would not render. The pixels are exactly those the main
// window leaves after the same drag at the same degree (the scroll bar's value / 100 as a
// float).
int renderRect(Surface& canvas, int left, int top, int right, int bottom, float degree);

} // namespace render
