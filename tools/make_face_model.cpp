// Writes dlib's built-in frontal face detector taken apart as the face search uses it, the
// file the program compiles in as a resource (assets/faces/frontal_face.dat): the number of
// filters, each one's bank (its full filters, then the row and column parts of their
// separable form) and threshold, then the test that tells two sightings of one face, all in
// dlib's serialised form. Decoding the built-in copy takes about a second and the separable
// parts come from singular value decompositions through LAPACK: done here, the program reads
// the result in milliseconds and links neither dlib's library nor LAPACK.
#include <dlib/image_processing/frontal_face_detector.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_face_model OUT.dat\n");
        return 2;
    }
    const dlib::frontal_face_detector whole = dlib::get_frontal_face_detector();
    dlib::scan_fhog_pyramid<dlib::pyramid_down<6>> scanner;
    scanner.copy_configuration(whole.get_scanner());
    std::ostringstream model;
    dlib::serialize(whole.num_detectors(), model);
    for (unsigned long i = 0; i < whole.num_detectors(); ++i) {
        const auto bank = scanner.build_fhog_filterbank(whole.get_w(i));
        dlib::serialize(bank.filters, model);
        dlib::serialize(bank.row_filters, model);
        dlib::serialize(bank.col_filters, model);
        dlib::serialize(double(whole.get_w(i)(scanner.get_num_dimensions())), model);
    }
    dlib::serialize(whole.get_overlap_tester(), model);

    const std::string tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << model.str();
        f.flush();
        if (!f) {
            std::perror(tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
