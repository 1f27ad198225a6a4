#include "render/renderer.h"

#include "platform/canvas.h"

#include <cmath>
#include <limits>

namespace render {

namespace {

constexpr int int16Max = std::numeric_limits<int16_t>::max();
constexpr int int16Min = std::numeric_limits<int16_t>::min();

// The first write of each pair: colour value 15, red in the lowest byte.
const QRgb firstColour = qRgb(15, 0, 0);

bool fitsInt16(int v) { return v >= int16Min && v <= int16Max; }

// No window: renderRect and tools run ticks with nobody watching.
class NoProgress : public Progress {
public:
    void setStatL(const QString&) override {}
    void close() override {}
};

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
        const qint64 colour = canvas.point(c, r);
        // Outside the picture there is no colour to copy: that write fails.
        if (colour >= 0)
            canvas.pset(fc, dest, QRgb(colour));
        else
            failed = true;
    }
    return failed;
}

} // namespace

double columnShift(float degree, int c, int selLeft, int width)
{
    const double d = degree;
    const double u = 12.5 * double(c - selLeft) / double(width);
    const double p = (-d) * std::cos(u) + 1.0;
    return p * std::fabs(d) * double(width) / 6.0 + 1.0;
}

QString percentText(int c, int selLeft, int width)
{
    // The quotient first, then the factor, then the fraction dropped towards minus infinity.
    const double pct = std::floor(double(c - selLeft) / double(width) * 100.0);
    return QString::number(qint64(pct));
}

TickResult tick(SharedState& s, Surface& canvas, Progress& progress)
{
    if (!(s.selLeft < s.selRight && s.selTop < s.selBottom))
        return TickResult::Nothing;

    // Every step runs with failures trapped: a failing step is passed over, the tick carries
    // on, and the failure ends the rendering afterwards. The 16-bit cursor can overflow only
    // when the rectangle reaches the largest coordinate.
    bool failed = false;

    if (fitsInt16(s.renderCol + 1))
        s.renderCol = int16_t(s.renderCol + 1);
    else
        failed = true;
    const int c = s.renderCol;

    // The width is a 16-bit difference of corners; a rectangle wider than that cannot work
    // out its displacement or its percentage.
    const int w = s.selRight - s.selLeft;
    const bool widthOk = fitsInt16(w) && fitsInt16(c - s.selLeft);
    double shift = 0.0;
    if (widthOk)
        shift = columnShift(s.expressionDegree, c, s.selLeft, w);
    else
        failed = true;

    if (widthOk)
        progress.setStatL(percentText(c, s.selLeft, w));

    // The canvas's own drawing calls are final: on it the loop runs without dispatch.
    if (auto* cv = dynamic_cast<Canvas*>(&canvas))
        failed |= processRows(s, *cv, c, shift);
    else
        failed |= processRows(s, canvas, c, shift);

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

int renderRect(Surface& canvas, int left, int top, int right, int bottom, float degree)
{
    if (!fitsInt16(left) || !fitsInt16(top) || !fitsInt16(right) || !fitsInt16(bottom))
        return 0;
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
    NoProgress none;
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
