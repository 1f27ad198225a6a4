// The face search's HOG features: Felzenszwalb's 31 per cell, as dlib's detector was
// trained on them, computed by loops of our own that the compiler vectorises.
#pragma once

#include <cstddef> // dlib's array.h uses size_t without it

#include <dlib/array.h>
#include <dlib/array2d.h>

namespace faces {

// What dlib::extract_fhog_features(image, hog, cell, padding, padding) gives for the grey
// picture of `rows` x `cols` pixels at `pixels` (`stride` bytes from row to row): 31 planes
// of features, with the same size and the same zero border. The sums are taken in another
// order, so a value may differ from dlib's in its last bits.
void fhogFeatures(const unsigned char* pixels, long stride, long rows, long cols, int cell, int padding,
                  dlib::array<dlib::array2d<float>>& hog);

} // namespace faces
