#include "render/renderer.h"

#include <cmath>

namespace render {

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

} // namespace render
