// The face finder's margin beyond dlib's threshold, by evidence: the share of faces it keeps
// against the false faces it keeps, over a range of margins, on pictures it has never been
// tuned on. The faces: scikit-image's hundred people of lfw_subset at 24 to 42 pixels in
// groups on its photos (up to 3 MP), and the sample portrait at 40 to 290 pixels rolled by
// up to 30 degrees. The non-faces: every photo and texture of scikit-image's data without a
// face (animals, objects in crowds, printed text, foliage, stone, stars, cells), the same
// tinted as skin, and lfw_subset's hundred non-faces tinted as skin in a mosaic, each at
// 0.3, 1.2, 3 and 12 MP.
#include "faces/facefinder.h"
#include "skimagedata.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const QString data = QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/");

QImage skimage(const QString& name)
{
    return QImage(data + name).convertToFormat(QImage::Format_RGB32);
}

struct Picture {
    QImage img;
    std::vector<QRect> faces;
    QString name;
};

// What the search saw on the pictures: for each face, the surest sighting on it (none: below
// the detector's threshold); and every sighting on no face.
struct Tally {
    std::vector<std::pair<double, double>> faces, falses;
    int missed = 0;
};

void judge(const Picture& p, Tally& t)
{
    const auto seen = faces::detail::scored(p.img);
    std::vector<bool> onFace(seen.size(), false);
    for (const QRect& f : p.faces) {
        double best = -1, total = -1;
        for (size_t i = 0; i < seen.size(); ++i) {
            const QRect b(QPoint(seen[i].box.left, seen[i].box.top), QPoint(seen[i].box.right, seen[i].box.bottom));
            if (b.contains(f.center()) && b.width() <= f.width() * 2 && b.width() * 2 >= f.width()) {
                onFace[i] = true;
                if (seen[i].best > best)
                    best = seen[i].best, total = seen[i].total;
            }
        }
        if (best < 0)
            ++t.missed;
        t.faces.push_back({best, total});
    }
    for (size_t i = 0; i < seen.size(); ++i)
        if (!onFace[i]) {
            t.falses.push_back({seen[i].best, seen[i].total});
            if (seen[i].best >= faces::detail::margin() - 0.1)
                std::printf("false face near the margin: %.2f (%.2f in all) on %s %dx%d at %d,%d,%d,%d\n", seen[i].best,
                            seen[i].total, qPrintable(p.name), p.img.width(), p.img.height(), seen[i].box.left, seen[i].box.top,
                            seen[i].box.right, seen[i].box.bottom);
        }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<QImage> people = testsupport::lfwSubset(true), nonFaces = testsupport::lfwSubset(false);
    const QImage portrait = QImage(QStringLiteral(RUPELO_SOURCE_DIR "/assets/astronaut.bmp")).convertToFormat(QImage::Format_RGB32);
    if (people.size() != 100 || nonFaces.size() != 100 || portrait.isNull()) {
        std::fprintf(stderr, "bench_face_margin: scikit-image's data (python3-skimage) or the portrait is missing\n");
        return 1;
    }
    Tally faceSet, negativeSet;
    int facePictures = 0, negativePictures = 0;

    // Groups of four to eight people, 24 to 42 pixels, on scikit-image's photos.
    const char* const backgrounds[] = {"coffee.png", "chelsea.png", "rocket.jpg", "motorcycle_left.png", "coins.png", "grass.png",
                                       "brick.png", "gravel.png"};
    int seed = 1000;
    for (const QSize size : {QSize(500, 375), QSize(400, 300), QSize(640, 480), QSize(1024, 768), QSize(2000, 1500)})
        for (const char* bg : backgrounds) {
            QRandomGenerator rng{quint32(++seed)};
            Picture p{skimage(QLatin1String(bg)).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), {},
                      QStringLiteral("a group on %1").arg(QLatin1String(bg))};
            const int n = 4 + rng.bounded(5);
            std::vector<int> sides(static_cast<size_t>(n), 0);
            int total = 0;
            for (int& s : sides)
                total += s = 24 + rng.bounded(19);
            const double gap = double(size.width() - total) / (n + 1);
            double x = gap;
            QPainter painter(&p.img);
            for (int s : sides) {
                const int y = size.height() / 2 - s / 2 + rng.bounded(-size.height() / 5, size.height() / 5);
                painter.drawImage(QPoint(int(x), y), testsupport::skinTinted(people[rng.bounded(100)], QSize(s, s), rng.bounded(4)));
                p.faces.push_back(QRect(int(x), y, s, s));
                x += s + gap;
            }
            painter.end();
            judge(p, faceSet);
            ++facePictures;
        }
    // The portrait's face (90 x 101 at 92,78) at 40 to 290 pixels, rolled, on grey.
    for (const int width : {40, 50, 60, 80, 100, 130, 170, 220, 290})
        for (const double degrees : {-30.0, -20.0, -10.0, 0.0, 10.0, 20.0, 30.0}) {
            const double k = width / 90.0;
            Picture p{QImage(int(300 * k) + 200, int(330 * k) + 200, QImage::Format_RGB32), {},
                      QStringLiteral("the portrait rolled by %1").arg(degrees)};
            p.img.fill(qRgb(128, 128, 128));
            QPainter painter(&p.img);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.translate(p.img.width() / 2.0, p.img.height() / 2.0);
            painter.rotate(degrees);
            painter.scale(k, k);
            painter.drawImage(QPointF(-150, -165), portrait);
            const QPointF middle = painter.transform().map(QPointF(92 + 45 - 150, 78 + 50.5 - 165));
            painter.end();
            p.faces.push_back(QRect(int(middle.x() - 45 * k), int(middle.y() - 50 * k), int(90 * k), int(101 * k)));
            judge(p, faceSet);
            ++facePictures;
        }

    // The non-faces.
    std::vector<std::pair<QImage, QString>> negatives;
    for (const char* name : {"chelsea.png", "coffee.png", "rocket.jpg", "text.png", "page.png", "coins.png", "moon.png",
                             "hubble_deep_field.jpg", "ihc.png", "retina.jpg", "motorcycle_left.png", "motorcycle_right.png",
                             "brick.png", "grass.png", "gravel.png", "horse.png", "cell.png", "microaneurysms.png", "color.png",
                             "logo.png", "chessboard_RGB.png", "clock_motion.png"}) {
        const QImage img = skimage(QLatin1String(name));
        if (img.isNull()) {
            std::fprintf(stderr, "bench_face_margin: %s missing\n", name);
            return 1;
        }
        negatives.push_back({img, QLatin1String(name)});
    }
    // Skin-coloured surfaces: the textures, the coins, the text tinted as skin.
    int tone = 0;
    for (const char* name : {"brick.png", "grass.png", "gravel.png", "coins.png", "text.png", "moon.png", "chelsea.png"}) {
        const QImage img = skimage(QLatin1String(name));
        negatives.push_back({testsupport::skinTinted(img, img.size(), tone++), QStringLiteral("%1 tinted").arg(QLatin1String(name))});
    }
    // lfw_subset's non-faces (faces' surroundings, hair, clothes), tinted, ten by ten.
    {
        QImage mosaic(300, 300, QImage::Format_RGB32);
        QPainter painter(&mosaic);
        for (int i = 0; i < 100; ++i)
            painter.drawImage(QPoint(i % 10 * 30, i / 10 * 30), testsupport::skinTinted(nonFaces[size_t(i)], QSize(30, 30), i));
        painter.end();
        negatives.push_back({mosaic, QStringLiteral("lfw_subset's non-faces")});
    }
    for (const auto& [n, name] : negatives)
        for (const QSize size : {QSize(640, 480), QSize(1280, 960), QSize(2000, 1500), QSize(4000, 3000)}) {
            judge(Picture{n.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), {}, name}, negativeSet);
            ++negativePictures;
        }

    std::printf("faces: %zu in %d pictures (%d never seen at dlib's threshold); non-faces: %d pictures (%zu sightings "
                "at dlib's threshold, %zu more on the face pictures)\n",
                faceSet.faces.size(), facePictures, faceSet.missed, negativePictures, negativeSet.falses.size(),
                faceSet.falses.size());
    std::printf("margin  total  faces kept        false faces (non-faces + face pictures)\n");
    std::vector<double> margins;
    for (int i = 0; i <= 12; ++i)
        margins.push_back(0.05 * i);
    margins.push_back(faces::detail::margin());
    std::sort(margins.begin(), margins.end());
    margins.erase(std::unique(margins.begin(), margins.end(), [](double a, double b) { return std::abs(a - b) < 1e-9; }), margins.end());
    for (const double m : margins) {
        const double mt = m + faces::detail::totalMargin() - faces::detail::margin();
        auto kept = [&](const std::pair<double, double>& c) { return c.first >= 0 && (c.first >= m || c.second >= mt); };
        const long faces = std::count_if(faceSet.faces.begin(), faceSet.faces.end(), kept);
        const long falseN = std::count_if(negativeSet.falses.begin(), negativeSet.falses.end(), kept);
        const long falseF = std::count_if(faceSet.falses.begin(), faceSet.falses.end(), kept);
        std::printf("%5.2f  %5.2f  %4ld = %5.1f %%     %ld + %ld%s\n", m, mt, faces, 100.0 * faces / double(faceSet.faces.size()), falseN,
                    falseF, std::abs(m - faces::detail::margin()) < 1e-9 ? "   <- the finder's" : "");
    }
    return 0;
}
