#pragma once
// Finding faces in a picture, as the rectangles a user would drag around them. dlib does
// the finding; only facefinder.cpp sees it, and only what links rupelo_faces pays for it.
#include <QImage>
#include <QtGlobal>
#include <string_view>
#include <vector>

namespace faces {

// A face as a drag: pressed on its top-left corner pixel (left, top), released on its
// bottom-right corner pixel (right, bottom). Always on the picture, drawn left to right
// and top to bottom, and never starting in column 0 (a drag from there renders without
// its progress window, and the renderer never changes the first column anyway).
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    qint64 area() const { return qint64(right - left + 1) * (bottom - top + 1); }
    bool operator==(const Rect&) const = default;
};

// The detector looks at no more pixels than this: a bigger picture is searched on a
// reduced copy, a small one on a copy up to twice its size (so faces down to about 40
// pixels are found). It bounds the time a search takes, whatever the picture's size.
constexpr qint64 searchPixels = qint64(1024) * 512;

// The scale a picture of w x h pixels is searched at.
double searchScale(int w, int h);

// The faces in the picture, largest first. Empty for a null picture and for a picture
// without a face. Safe to call from several threads at once.
std::vector<Rect> find(const QImage& picture);

// The same faces ordered left to right (then top to bottom), the order in which several
// faces are rendered one drag after the other.
std::vector<Rect> leftToRight(std::vector<Rect> faces);

namespace detail {
// The detector in dlib's serialised form: decoding the copy built into dlib takes about a
// second, reading this a few milliseconds. The build makes it with serialisedBuiltin()
// (face_model.cpp, generated); where it is empty the built-in copy is decoded instead.
std::string_view serialisedDetector();
// dlib's built-in frontal face detector, serialised.
std::string serialisedBuiltin();
} // namespace detail

} // namespace faces
