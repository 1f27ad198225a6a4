#pragma once
// Second, deliberately plain versions of what the selection and the renderer draw, for the
// tests to judge the real ones by. They work on a whole QImage at once and share no code with
// the program: no ticks, no cursors, no 16-bit state, no Surface.
#include <QImage>

namespace naive {

// The picture after a drag pressed at (left, top) and released at (right, bottom) has
// rendered its columns up to lastColumn (all of them when lastColumn is below zero).
//
// Column c, for c from left + 1 to right + 1 and short of the last two columns, moves its
// rows top + 1 to bottom (short of the last three rows) up by
//     s = (1 - d cos(12.5 (c - left) / w)) |d| w / 6 + 1     rows,
// w = right - left and d the degree: each row lands on the row nearest to its destination
// r - s taken in single precision; a row that lands outside the picture is lost, and of two
// rows that land on one, the lower wins. Nothing else changes. Only for drags that start
// inside the picture (left >= 0, top >= -1) and go right and down; otherwise a null image.
QImage render(const QImage& before, int left, int top, int right, int bottom, float degree, int lastColumn = -1);

// The picture with the outline of the box between two corners inverted: every pixel of the
// rectangle's edge once; nothing when the corners coincide.
QImage withBox(const QImage& before, int x1, int y1, int x2, int y2);

} // namespace naive
