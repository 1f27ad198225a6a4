#pragma once
// The column-shift renderer as plain functions over the shared state and a surface, so the
// main window's ticks, tests and tools all run the same code. The tick is a template over
// the surface type: on a type whose drawing calls are final (the canvas) the row loop calls
// them straight, without dispatch; any other Surface goes through its virtual calls.
#include "imaging/surface.h"
#include "render/shared_state.h"

#include <QString>
#include <concepts>
#include <limits>
#include <type_traits>

namespace render {

// What a tick needs of the progress window.
class Progress {
public:
    virtual ~Progress() = default;
    // The percentage done, which statL shows (creates the window, hidden, when it does not
    // exist).
    virtual void setPercent(qint64 percent) = 0;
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

// The percentage done at column c: the quotient, times 100, its fraction dropped; and the
// same as statL's text.
qint64 percentDone(int c, int selLeft, int width);
QString percentText(int c, int selLeft, int width);

// One tick of the render timer.
template <class S>
TickResult tick(SharedState& s, S& canvas, Progress& progress);

// Run ticks from a drag's corners (press at left, top; release at right, bottom) until the
// renderer stops, as the main window does after the drag; returns the number of ticks.
// Returns 0 when the rectangle would not render. The pixels are exactly those the main
// window leaves after the same drag at the same degree (the scroll bar's value / 100 as a
// float).
template <class S>
int renderRect(S& canvas, int left, int top, int right, int bottom, float degree);

// ---- the templates' bodies ----

namespace detail {

inline bool fitsInt16(int v)
{
    return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
}

// The first write of each pair: colour value 15, red in the lowest byte.
inline constexpr QRgb firstColour = qRgb(15, 0, 0);

// No window: renderRect and tools run ticks with nobody watching.
class NoProgress : public Progress {
public:
    void setPercent(qint64) override {}
    void close() override {}
};

// A surface that hands out its pixels: RGB32 rows, rawStride() pixels apart.
template <class S>
concept RawPixels = requires(const S& s) {
    { s.rawPixels() } -> std::same_as<QRgb*>;
    { s.rawStride() } -> std::same_as<qsizetype>;
};

// renderRect in copy mode on the pixels themselves, for a rectangle on which no step can
// fail. It goes along the rows, across the columns, instead of down each column in turn:
// a column's writes and reads touch only that column, so only their order within each
// column counts, and that is kept; going down a column meets a new page at every pixel.
void renderRawRect(QRgb* pixels, qsizetype stride, int width, int height, int left, int top, int right, int bottom,
                   float degree);

// The rows of column c, top down; true when a write found no colour to copy.
template <class S>
bool processRows(SharedState& s, S& canvas, int c, double shift)
{
    bool failed = false;
    const int height = canvas.height();
    const int widthLimit = canvas.width() - 2;
    const float fc = float(c);
    while (s.renderRow < s.selBottom && c < widthLimit) {
        s.renderRow = int16_t(s.renderRow + 1);
        const int r = s.renderRow;
        if (r > height - 3)
            break;
        const float dest = float(double(r) - shift);
        canvas.pset(fc, dest, firstColour);
        // The pixel moves whole, its transparency with it.
        const qint64 colour = canvas.pixel(c, r);
        // Outside the picture there is no colour to copy: that write fails.
        if (colour >= 0)
            canvas.putPixel(fc, dest, QRgb(colour));
        else
            failed = true;
    }
    return failed;
}

} // namespace detail

template <class S>
TickResult tick(SharedState& s, S& canvas, Progress& progress)
{
    static_assert(std::is_base_of_v<Surface, S>, "the renderer draws on a Surface");
    if (!(s.selLeft < s.selRight && s.selTop < s.selBottom))
        return TickResult::Nothing;

    // Every step runs with failures trapped: a failing step is passed over, the tick carries
    // on, and the failure ends the rendering afterwards. The 16-bit cursor can overflow only
    // when the rectangle reaches the largest coordinate.
    bool failed = false;

    if (detail::fitsInt16(s.renderCol + 1))
        s.renderCol = int16_t(s.renderCol + 1);
    else
        failed = true;
    const int c = s.renderCol;

    // The width is a 16-bit difference of corners; a rectangle wider than that cannot work
    // out its displacement or its percentage.
    const int w = s.selRight - s.selLeft;
    const bool widthOk = detail::fitsInt16(w) && detail::fitsInt16(c - s.selLeft);
    double shift = 0.0;
    if (widthOk)
        shift = columnShift(s.expressionDegree, c, s.selLeft, w);
    else
        failed = true;

    if (widthOk)
        progress.setPercent(percentDone(c, s.selLeft, w));

    failed |= detail::processRows(s, canvas, c, shift);

    s.renderRow = s.selTop;

    if (c > s.selRight) {
        progress.close();
        return TickResult::Finished;
    }
    if (failed) {
        progress.close();
        return TickResult::Failed;
    }
    return TickResult::Rendered;
}

template <class S>
int renderRect(S& canvas, int left, int top, int right, int bottom, float degree)
{
    using detail::fitsInt16;
    if (!fitsInt16(left) || !fitsInt16(top) || !fitsInt16(right) || !fitsInt16(bottom))
        return 0;
    if (!(left < right && top < bottom))
        return 0;
    if constexpr (detail::RawPixels<S>) {
        // No step fails when every column and row is at -1 or beyond and the column cursor
        // and the width stay 16-bit: then the ticks are one per column, selLeft + 1 to
        // selRight + 1.
        if (left >= -1 && top >= -1 && right < std::numeric_limits<int16_t>::max() && fitsInt16(right - left + 1)) {
            detail::renderRawRect(canvas.rawPixels(), canvas.rawStride(), canvas.width(), canvas.height(), left, top,
                                  right, bottom, degree);
            return right - left + 1;
        }
    }
    SharedState s;
    s.selLeft = int16_t(left);
    s.selTop = int16_t(top);
    s.selRight = int16_t(right);
    s.selBottom = int16_t(bottom);
    s.renderCol = s.selLeft;
    s.renderRow = s.selTop;
    s.expressionDegree = degree;
    // The release leaves the canvas in copy mode, whatever it was before.
    const DrawMode before = canvas.drawMode();
    canvas.setDrawMode(DrawMode::Copy);
    detail::NoProgress none;
    int ticks = 0;
    for (;;) {
        const TickResult r = tick(s, canvas, none);
        if (r == TickResult::Nothing)
            break;
        ++ticks;
        if (r != TickResult::Rendered)
            break;
    }
    canvas.setDrawMode(before);
    return ticks;
}

} // namespace render
