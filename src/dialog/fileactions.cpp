#include "dialog/fileactions.h"

#include "dialog/saving.h"

#include "auxiliary/ErrRet.h"
#include "imaging/filename.h"
#include "platform/mainhost.h"
#include "imaging/picture.h"
#include "imaging/reading.h"
#include "terminal/terminal.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace fileactions {

namespace {

void defaultReport(const QString& first, const QString& second) { ErrRet::report(first, second); }

Reporter& reporter()
{
    static Reporter r = defaultReport;
    return r;
}

// A local file URL's name, exactly: toLocalFile() decodes the path as UTF-8 and loses the
// bytes of a name that is not, so the path is taken percent-encoded and decoded to bytes.
QString localName(const QUrl& u)
{
    if (!u.host().isEmpty() && u.host() != QLatin1String("localhost"))
        return u.toLocalFile();
    return filename::fromNative(QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1()));
}

// The first local file among the dragged URLs.
QString droppedFile(const QMimeData* m)
{
    if (!m || !m->hasUrls())
        return {};
    for (const QUrl& u : m->urls())
        if (u.isLocalFile() && !localName(u).isEmpty())
            return localName(u);
    return {};
}

class DropFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* d = static_cast<QDropEvent*>(e);
            if (droppedFile(d->mimeData()).isEmpty())
                return false;
            d->setDropAction(Qt::CopyAction);
            d->accept();
            return true;
        }
        case QEvent::Drop: {
            auto* d = static_cast<QDropEvent*>(e);
            const QString name = droppedFile(d->mimeData());
            if (name.isEmpty())
                return false;
            d->setDropAction(Qt::CopyAction);
            d->accept();
            // Opened once the drop is over: the dragging program is told the drop finished
            // only when this event returns, and an error window shown here would keep it
            // waiting (with its own window held) until closed. Decoded off the window's
            // thread, with the busy cursor; a drop while one decodes is taken as no drop.
            QMetaObject::invokeMethod(this, [this, name] { open(name); }, Qt::QueuedConnection);
            return true;
        }
        default:
            return QObject::eventFilter(o, e);
        }
    }

private:
    void open(const QString& name)
    {
        if (opening_)
            return;
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        // Held: a reading let go of is given up.
        opening_ = openPictureLater(name, this, [this] {
            opening_ = nullptr;
            QGuiApplication::restoreOverrideCursor();
        }, {});
    }

    std::function<void()> opening_; // gives up on the open being decoded; empty when none is
};

} // namespace

Reporter setReporter(Reporter r)
{
    Reporter old = std::move(reporter());
    reporter() = r ? std::move(r) : Reporter(defaultReport);
    return old;
}

void report(const QString& first, const QString& second) { reporter()(first, second); }

namespace {

// What an open does with what the reader gave.
bool takeOpened(const QString& name, const std::optional<QImage>& img, const QString& why)
{
    MainHost* host = mainhost::current();
    if (!host)
        return false;
    if (!img) {
        // The window names no file: a terminal learns which and why.
        terminal::complain(name, why.isEmpty() ? QStringLiteral("not a picture that can be read") : why);
        report(QStringLiteral("そのやうなファイルは、"), QStringLiteral("　　無　　　い　　！　！　！"));
        return false;
    }
    host->showPicture(*img, name);
    return true;
}

} // namespace

bool openPicture(const QString& name)
{
    if (!mainhost::current())
        return false;
    QString why;
    const std::optional<QImage> img = picture::read(name, &why);
    return takeOpened(name, img, why);
}

std::function<void()> openPictureLater(const QString& name, QObject* context, std::function<void()> decoded,
                                       std::function<void(bool)> then)
{
    const std::shared_ptr<picture::Reading> r = picture::Reading::file(name, context, [name, decoded = std::move(decoded), then = std::move(then)](
                                                     std::optional<QImage> img, const QString& why) {
        if (decoded)
            decoded();
        const bool ok = takeOpened(name, img, why);
        if (then)
            then(ok);
    });
    return [r] { r->cancel(); };
}

bool hasWildcard(const QString& name)
{
    return name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'));
}

namespace {

// What a save of that name writes, or false (said on standard error) when the name is
// refused before anything is written.
bool saveOptions(const QString& name, picture::WriteOptions* options)
{
    // The save's error window names no file and gives no reason: a terminal learns both.
    if (name.isEmpty()) {
        terminal::complain(QStringLiteral("save"), QStringLiteral("no file name"));
        return false;
    }
    if (hasWildcard(name)) {
        terminal::complain(name, QStringLiteral("a file name cannot hold * or ?"));
        return false;
    }
    // The format the name's suffix asks for (.png, .jpg, .webp, .tif, .heic, .avif); BMP
    // for a suffix of no format. A format that is not written (.gif) is refused before
    // anything is written.
    QString why;
    const std::optional<picture::Format> format = picture::formatForName(name, &why);
    if (!format) {
        terminal::complain(name, why);
        return false;
    }
    options->format = *format;
    return true;
}

void saveFailed(const QString& name, const QString& why)
{
    terminal::complain(name, why.isEmpty() ? QStringLiteral("could not be written") : why);
}

} // namespace

bool savePicture(const QString& name)
{
    MainHost* host = mainhost::current();
    if (!host)
        return false;
    picture::WriteOptions options;
    if (!saveOptions(name, &options))
        return false;
    QString why;
    if (picture::write(host->picture(), name, options, &why))
        return true;
    saveFailed(name, why);
    return false;
}

void startSave(const QString& name)
{
    MainHost* host = mainhost::current();
    if (!host)
        return;
    picture::WriteOptions options;
    if (!saveOptions(name, &options)) {
        reportSaveFailure();
        return;
    }
    saving::start(host->picture(), name, options, [name](bool ok, const QString& why) {
        if (ok)
            return;
        saveFailed(name, why);
        reportSaveFailure();
    });
}

bool saveUnderWay() { return saving::busy(); }

void reportSaveFailure()
{
    report(QStringLiteral("それ、ｄｏｓで やってはいけない"), QStringLiteral("　　ファイル名よ、、あんた。"));
}

void acceptPictureDrops(QWidget* form)
{
    static const QString name = QStringLiteral("pictureDrops");
    if (!form || form->findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
        return;
    form->setAcceptDrops(true);
    auto* filter = new DropFilter(form);
    filter->setObjectName(name);
    form->installEventFilter(filter);
}

} // namespace fileactions
