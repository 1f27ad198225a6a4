// The baseline of bench_start: a picture viewer as plain as Qt makes it. It reads the
// picture, makes one copy scaled to fit the screen when it is larger, and shows it in a
// QLabel.
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv)
{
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
