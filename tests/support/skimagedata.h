#pragma once
// Pictures from scikit-image's public-domain data (Debian's python3-skimage), as the face
// suites and the margin's benchmark compose them.
#include <QImage>
#include <QSize>

#include <vector>

namespace testsupport {

// The hundred faces of scikit-image's lfw_subset.npy (people of every kind from Labeled Faces
// in the Wild, cropped from the brows to the chin, 25 x 25 grey pixels; the hundred after
// them are no faces): numpy's own format, a header saying so and the values as doubles.
// faces false: the hundred non-faces. Empty (with a warning) when the file is missing or
// not as expected.
std::vector<QImage> lfwSubset(bool faces = true);

// A picture's grey tinted as skin of one of several tones (light to dark), scaled to `size`.
QImage skinTinted(const QImage& picture, QSize size, int tone);

} // namespace testsupport
