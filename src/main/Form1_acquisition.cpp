// Start-up, paste, undo, the one entry point every new picture takes, and the window
// fitting rule.
#include "main/Form1.h"

#include "auxiliary/ErrRet.h"
#include "platform/clipboard.h"
#include "platform/clipboardlater.h"
#include "imaging/filename.h"
#include "imaging/picture.h"
#include "imaging/reading.h"
#include "platform/sound.h"
#include "terminal/terminal.h"
#include "platform/twips.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QShortcut>
#include <QScreen>
#include <algorithm>
#include <optional>

namespace {
// What BmpName shows for a pasted picture. Nothing reads it back: the document knows.
const QString clipMarker = QStringLiteral("Cliped");
} // namespace

bool Form1::startUp(const QString& commandLine, const PictureRead& read)
{
    // Qt's own decoders (the clipboard's) must be bounded from the start as well.
    picture::installLimits();
    twips::setOuterSize(this, 305.0 * 15, 377.0 * 15 + 1000);
    Picture1->hide();
    expressionDegree = 0.75f;
    Timer1->setInterval(1);
    Timer1->setEnabled(false);
    if (commandLine.isEmpty())
        return true;
    QString why;
    std::optional<QImage> img = read ? read(&why) : picture::read(commandLine, &why);
    if (!img) {
        // The window names no file: a terminal learns which and why.
        terminal::complain(commandLine, why.isEmpty() ? QStringLiteral("not a picture that can be read") : why);
        ErrRet::report(QStringLiteral("妙なモン投げ込むんぢゃない！！"),
                       QStringLiteral("ﾋﾞｯﾄﾏｯﾌﾟ以外は開けないのら～ (TTﾒ)"));
        return false;
    }
    takePicture(*img, PictureFrom::CommandLine, commandLine, Fitting::Full);
    return true;
}

void Form1::takePicture(const QImage& img, PictureFrom from, const QString& name, Fitting fitting,
                        const PictureMetadata& metadata)
{
    // A rendering still running ends its step with the picture it ran on.
    commitEdit(true);
    const QSize sizeBefore = doc_.picture().size();
    DocumentState next;
    next.picture = img;
    next.source = doc_.source();
    next.title = doc_.title();
    next.metadata = from == PictureFrom::Undo ? doc_.metadata() : metadata;
    if (from == PictureFrom::CommandLine || from == PictureFrom::File)
        next.source = PictureSource::file(filename::toNative(name));
    else if (from == PictureFrom::Clipboard)
        next.source = PictureSource::clipboard();
    if (from == PictureFrom::File)
        next.title = name;
    // 復活!! that finds the picture as it is changes nothing, and makes no step of it.
    const bool same = from == PictureFrom::Undo && img.convertToFormat(doc_.picture().format()) == doc_.picture();
    // The picture named on the command line is where the work starts: nothing before it.
    if (from == PictureFrom::CommandLine)
        doc_.reset(std::move(next));
    else if (!same)
        doc_.replace(std::move(next));

    // A picture that comes without fitting keeps the view it comes into.
    const bool hadViewport = Picture1->hasViewport();
    const QSize viewport = Picture1->QWidget::size();
    Picture1->showPicture(doc_.pixels());
    if (fitting == Fitting::None && hadViewport && !Picture1->hasViewport())
        Picture1->setViewport(viewport);
    // BmpName shows the source as the old program kept it; it is never read.
    if (from == PictureFrom::CommandLine || from == PictureFrom::File)
        BmpName->setText(name);
    else if (from == PictureFrom::Clipboard)
        BmpName->setText(clipMarker);
    if (from != PictureFrom::Undo)
        Picture1->show();
    if (from == PictureFrom::CommandLine || from == PictureFrom::File)
        Timer1->setEnabled(false);
    // A new view, fitted anew, starts without a zoom chosen; the same view keeps it.
    if (fitting != Fitting::None) {
        fitWindow(fitting == Fitting::Full);
        doc_.zoom = {};
    } else if (doc_.picture().size() != sizeBefore) {
        doc_.zoom = {};
    }
    updateCaption();
    updateEditActions();
}

void Form1::fitWindow(bool fullForm)
{
    // Double precision throughout; the window rounds to whole pixels only when it is sized.
    const double current = twips::outerSizeF(this).width();
    const auto rule = [&](double W, double H) {
        double width = current;
        if (fullForm)
            width = 4600;
        if (W > 280)
            width = W * 15.1 + 320;
        return QSizeF(width, H * 15.1 + 1250);
    };
    const QSize picture(Picture1->width(), Picture1->height());
    QSizeF outer = rule(picture.width(), picture.height());
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect area = s ? s->availableGeometry() : QRect();
    const bool fits = area.isEmpty()
                      || (twips::toPixels(outer.width()) <= area.width() && twips::toPixels(outer.height()) <= area.height());
    if (fits) {
        if (Picture1->hasViewport())
            Picture1->leaveViewport();
        twips::setOuterSize(this, outer.width(), outer.height());
        return;
    }
    // Bigger than the screen: the largest view of the whole picture whose window, by the
    // same rule, fits the screen's available area; the window moved onto that area.
    const QSize bound(int((area.width() * 15.0 - 320) / 15.1), int((area.height() * 15.0 - 1250) / 15.1));
    const QSize view = viewmap::fitted(picture, bound);
    Picture1->setViewport(view);
    outer = rule(view.width(), view.height());
    outer.setWidth(std::min(outer.width(), area.width() * 15.0));
    twips::setOuterSize(this, outer.width(), outer.height());
    const QSize px(twips::toPixels(outer.width()), twips::toPixels(outer.height()));
    QPoint at = frameGeometry().topLeft();
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - px.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - px.height())));
    if (at != frameGeometry().topLeft())
        move(at);
}

void Form1::Mpast_Click()
{
    // Within a deadline: a program that holds the clipboard and never answers gets the
    // paste error after a second, not a frozen window. The picture is decoded off the
    // window's thread, with the busy cursor; a paste while one is decoding is ignored.
    if (cancelPaste_)
        return;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { endPasting(); });
    pastingEscape_ = escape;
    cancelPaste_ = [] {};
    std::shared_ptr<picture::Reading> r = clipboard::pictureLater(this, [this](std::optional<QImage> img, const QString& why) {
        endPasting();
        if (!img) {
            terminal::complain(QStringLiteral("clipboard"), why.isEmpty() ? QStringLiteral("no picture") : why);
            ErrRet::report(QStringLiteral("クリップボードが空っぽ！　か、"),
                           QStringLiteral("画像が入って無いそぉです。"));
            return;
        }
        takePicture(*img, PictureFrom::Clipboard, QString(), Fitting::Reduced);
    });
    cancelPaste_ = [r] { r->cancel(); };
}

void Form1::endPasting()
{
    if (!cancelPaste_)
        return;
    const std::function<void()> cancel = std::move(cancelPaste_);
    cancelPaste_ = nullptr;
    cancel();
    delete pastingEscape_;
    pastingEscape_ = nullptr;
    QGuiApplication::restoreOverrideCursor();
}

void Form1::goUndo_Click()
{
    const int16_t ignored = sndPlaySound(QStringLiteral("undo.wav"), sound::SND_ASYNC);
    (void)ignored;
    // Back to the picture as it was opened or pasted: the file read again by its name, or
    // the clipboard's picture of now. Every failure is passed over: the canvas keeps what
    // it shows.
    const PictureSource source = doc_.source();
    std::optional<QImage> img;
    if (source.kind == PictureSource::Kind::Clipboard)
        img = clipboard::picture();
    else if (source.kind == PictureSource::Kind::File)
        img = picture::read(filename::fromNative(source.name));
    if (img)
        takePicture(*img, PictureFrom::Undo, QString(), Fitting::None);
}
