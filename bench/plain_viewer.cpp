// The baseline of bench_start: a picture viewer as plain as Qt makes it. It reads the
// picture, makes one copy scaled to fit the screen when it is larger, and shows it in a
// QLabel. With --version alone it prints a line and ends, as a bare Qt program.
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // The bare Qt program `rupelo --version` is measured against.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("plain_viewer");
        return 0;
    }
    QApplication app(argc, argv);
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setAutoTransform(true);
    QImage picture = reader.read();
    const QSize room = app.primaryScreen()->availableSize();
    if (picture.width() > room.width() || picture.height() > room.height())
        picture = picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QLabel label;
    label.setPixmap(QPixmap::fromImage(picture));
    label.show();
    return app.exec();
}
