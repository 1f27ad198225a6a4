#include "dialog/frmOpen.h"

#include "imaging/formats.h"

#include "dialog/fileactions.h"
#include "platform/colours.h"
#include "imaging/filename.h"
#include "platform/fonts.h"
#include "platform/mainhost.h"
#include "platform/twips.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <cmath>

namespace {

const QColor lightGrey(192, 192, 192);
const QColor grey(128, 128, 128);
const QColor purple(128, 0, 128);
const QColor navy(0, 0, 128);

// The path display: a transparent caption that shortens a path too long for it.
class PathLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, width());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    }
};

// The drive list drawn flat in its own colours, as the other lists are: the style paints
// the closed box as a raised button with a gradient, which leaves its text hard to read.
class FlatDriveList : public DriveListBox {
public:
    using DriveListBox::DriveListBox;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QPalette& pal = palette();
        p.fillRect(rect(), pal.color(QPalette::Base));
        // The drop-down arrow in a square at the right end, in the text's colour.
        const int side = height();
        const QPointF c(width() - side / 2.0, height() / 2.0);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.color(QPalette::Text));
        p.drawPolygon(QPolygonF({c + QPointF(-3.5, -2), c + QPointF(3.5, -2), c + QPointF(0, 2)}));
        // The drive's name, marked while the list has the focus.
        QRect text = rect().adjusted(2, 1, -side, -1);
        QColor ink = pal.color(QPalette::Text);
        if (hasFocus()) {
            text.setWidth(std::min(text.width(), fontMetrics().horizontalAdvance(currentText()) + 4));
            p.fillRect(text, pal.color(QPalette::Highlight));
            ink = pal.color(QPalette::HighlightedText);
        }
        p.setPen(ink);
        p.drawText(text.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(currentText(), Qt::ElideRight, text.width() - 2));
    }
};

QLabel* caption(QWidget* parent, const char* name, const QString& text, QRect r)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(r);
    l->setFont(fonts::make("Courier New", 13.5, {.bold = true}));
    l->setAutoFillBackground(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    colours::set(l, {{QPalette::WindowText, purple}, {QPalette::Window, lightGrey}});
    return l;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, QRect r)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(r);
    b->setFont(fonts::make("Courier New", 8.25, {.italic = true}));
    return b;
}

} // namespace

const QString frmOpen::openTitle = QStringLiteral(" O  P  E  N     B  M  P    F  I  L  E");
const QString frmOpen::saveTitle = QStringLiteral(" S  A  V  E     B  M  P    F  I  L  E");

QString frmOpen::picturePattern()
{
    // A folder of phone photos must not look empty: every format the reader takes is listed.
    QStringList parts;
    int n = 0;
    const formats::Entry* table = formats::table(&n);
    for (int i = 0; i < n; ++i)
        for (const char* suffix : table[i].suffixes)
            if (suffix)
                parts << QStringLiteral("*.") + QLatin1String(suffix);
    return parts.join(QLatin1Char(';'));
}

frmOpen::frmOpen() : QDialog(mainhost::widget(), Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName("frmOpen");
    setWindowTitle(QStringLiteral("files"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setFixedSize(328, 253);
    setAutoFillBackground(true);
    colours::set(this, {{QPalette::WindowText, Qt::black}, {QPalette::Window, lightGrey}});
    setFont(fonts::make("Courier New", 13.5));

    bead_ = QImage(QStringLiteral(":/art/dialog_bead.bmp"));
    band_ = QImage(QStringLiteral(":/art/dialog_band.bmp"));

    // Created back to front, so each control lies in front of the ones before it.
    lblOpen[1] = new PathLabel(QStringLiteral("directory:(&D)"), this);
    lblOpen[1]->setObjectName("lblOpen_1");
    lblOpen[1]->setGeometry(twips::rect(120, 2700, 2295, 255));
    lblOpen[1]->setFont(fonts::make("Courier New", 8.25));
    lblOpen[1]->setTextFormat(Qt::PlainText);
    colours::set(lblOpen[1], {{QPalette::WindowText, grey}, {QPalette::Window, Qt::transparent}});

    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(twips::rect(240, 90, 4695, 150));
    Label2->setFont(fonts::ui(7.5));
    Label2->setTextFormat(Qt::PlainText);
    Label2->setAutoFillBackground(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    colours::set(Label2, {{QPalette::WindowText, Qt::white}, {QPalette::Window, Qt::black}});
    Label2->installEventFilter(this);

    lblOpen[3] = caption(this, "lblOpen_3", QStringLiteral(" drive:(&V)"), twips::rect(210, 1740, 2175, 315));
    lblOpen[0] = caption(this, "lblOpen_0", QStringLiteral(" file name:(&N)"), twips::rect(210, 3000, 2415, 315));
    Label1 = caption(this, "Label1", QStringLiteral(" directory:(&D)"), twips::rect(210, 2340, 2415, 315));

    cmdOpen[0] = button(this, "cmdOpen_0", QStringLiteral("O   k"), twips::rect(3000, 3000, 1815, 315));
    cmdOpen[0]->setDefault(true);

    drvOpen = new FlatDriveList(this);
    drvOpen->setObjectName("drvOpen");
    drvOpen->setGeometry(twips::rect(120, 2040, 2655, 270));
    drvOpen->setFont(fonts::ui(7.5, {.bold = true}));
    colours::set(drvOpen, {{QPalette::ButtonText, Qt::white}, {QPalette::Button, grey},
                           {QPalette::Text, Qt::white}, {QPalette::Base, grey}});

    dirOpen = new DirListBox(this);
    dirOpen->setObjectName("dirOpen");
    dirOpen->setGeometry(twips::rect(120, 360, 2655, 1380));
    dirOpen->setFont(fonts::ui(9.75, {.underline = true}));
    dirOpen->setFrameShape(QFrame::NoFrame);
    colours::set(dirOpen, {{QPalette::Text, QColor(255, 255, 0)}, {QPalette::Base, Qt::black}});

    filOpen = new FileListBox(this);
    filOpen->setObjectName("filOpen");
    filOpen->setGeometry(twips::rect(3000, 360, 1815, 2565));
    filOpen->setFont(fonts::ui(9.75));
    filOpen->setFrameShape(QFrame::NoFrame);
    colours::set(filOpen, {{QPalette::Text, Qt::white}, {QPalette::Base, Qt::black}});
    {
        // Disabled (save mode) it still shows the files, a little dimmed.
        QPalette p = filOpen->palette();
        p.setColor(QPalette::Disabled, QPalette::Text, lightGrey);
        filOpen->setPalette(p);
    }

    BmpOpen = new QLineEdit(QStringLiteral("*.*"), this);
    BmpOpen->setObjectName("BmpOpen");
    BmpOpen->setGeometry(twips::rect(120, 3300, 2655, 300));
    BmpOpen->setFrame(false);
    BmpOpen->setFont(fonts::ui(13.5, {.bold = true, .italic = true}));
    colours::set(BmpOpen, {{QPalette::Text, navy}, {QPalette::Base, lightGrey}});

    Command1 = button(this, "Command1", QStringLiteral("C a n c e l"), twips::rect(3000, 3300, 1815, 315));

    // Each caption's access key moves the focus to the next control that takes it: the name box.
    for (QLabel* l : {Label1, lblOpen[0], lblOpen[3]})
        l->setBuddy(BmpOpen);

    // Focus order: name box, directories, files, "O   k", "C a n c e l", drives.
    QWidget* order[] = {BmpOpen, dirOpen, filOpen, cmdOpen[0], Command1, drvOpen};
    for (int i = 0; i + 1 < 6; ++i)
        setTabOrder(order[i], order[i + 1]);
    for (QWidget* w : order)
        w->setFocusPolicy(Qt::StrongFocus);
    BmpOpen->setFocus();

    connect(drvOpen, &DriveListBox::driveChanged, this, &frmOpen::drvOpen_Change);
    connect(dirOpen, &DirListBox::pathChanged, this, &frmOpen::dirOpen_Change);
    connect(filOpen, &FileListBox::fileSelected, this, &frmOpen::filOpen_Click);
    connect(filOpen, &FileListBox::fileDoubleClicked, this, &frmOpen::filOpen_DblClick);
    connect(cmdOpen[0], &QPushButton::clicked, this, &frmOpen::cmdOpen_Click);
    connect(Command1, &QPushButton::clicked, this, &frmOpen::Command1_Click);
}

void frmOpen::Form_Load()
{
    BmpOpen->setText(QStringLiteral("*.bmp"));
    filOpen->setPattern(picturePattern());
    twips::moveOuter(this, twips::screenWidth() / 2.0 - 4920 / 2.0, twips::screenHeight() / 2.0 - 3795 / 2.0);
    QString here = filelists::currentDirectory();
    if (!filelists::canEnter(here))
        here = QDir::rootPath();
    drvOpen->setDrive(here);
    dirOpen->setPath(here);
    lblOpen[1]->setText(filename::forDisplay(dirOpen->path()));
}

void frmOpen::drvOpen_Change()
{
    // The drive's own current directory; a drive that cannot be entered keeps the old one.
    const QString root = drvOpen->drive();
    if (!dirOpen->setPath(filelists::lastDirectoryOn(root))) {
        drvOpen->revert();
        return;
    }
    // Making the drive current is part of the directory change on this system; the drive
    // list shows the drive of wherever the directory list has arrived.
    drvOpen->setDrive(dirOpen->path());
}

void frmOpen::dirOpen_Change()
{
    const QString path = dirOpen->path();
    BmpOpen->setText(QStringLiteral("*.bmp"));
    filOpen->setPattern(picturePattern());
    filOpen->setPath(path);
    lblOpen[1]->setText(filename::forDisplay(path));
    filelists::setCurrentDirectory(path);
    // The directory list can climb above a mount point: the drive list follows it.
    drvOpen->setDrive(path);
    filelists::rememberDirectory(drvOpen->drive(), path);
}

void frmOpen::filOpen_Click(const QString& name)
{
    // The name box shows what can be shown of the name; the actions take the name itself
    // for as long as the box shows it unchanged.
    picked_ = name;
    BmpOpen->setText(filename::forDisplay(name));
}

QString frmOpen::chosenName() const
{
    const QString text = BmpOpen->text();
    return !picked_.isEmpty() && text == filename::forDisplay(picked_) ? picked_ : text;
}

void frmOpen::filOpen_DblClick() { openAction(); }

void frmOpen::setMode(Mode m)
{
    mode_ = m;
    filOpen->setEnabled(m == Mode::Open);
    Label2->setText(m == Mode::Open ? openTitle : m == Mode::Save ? saveTitle : QString());
}

void frmOpen::cmdOpen_Click()
{
    switch (mode_) {
    case Mode::Open: openAction(); break;
    case Mode::Save: saveAction(); break;
    case Mode::None: break;
    }
}

void frmOpen::Command1_Click() { close(); }

void frmOpen::done(int r)
{
    endOpening();
    // Deletion waits for the event loop; the dialog is gone for the program already.
    forget();
    QDialog::done(r);
}

void frmOpen::openAction()
{
    // Decoded off the window's thread; one open at a time.
    if (cancelOpening_)
        return;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    cancelOpening_ = [] {};
    cancelOpening_ = fileactions::openPictureLater(chosenName(), this, [this] { endOpening(); }, [this](bool ok) {
        if (ok)
            close();
    });
}

void frmOpen::endOpening()
{
    if (!cancelOpening_)
        return;
    const std::function<void()> cancel = std::move(cancelOpening_);
    cancelOpening_ = nullptr;
    cancel();
    QGuiApplication::restoreOverrideCursor();
}

void frmOpen::saveAction()
{
    // The dialog is gone before the picture is written; a failure is reported once known.
    const QString name = chosenName();
    close();
    fileactions::startSave(name);
}

void frmOpen::Label2_MouseDown(double X, double)
{
    grabX = int16_t(std::lround(X));
    grabbing = 1;
}

void frmOpen::Label2_MouseMove(double X, double Y)
{
    if (grabbing != 1)
        return;
    const QPoint at = twips::outerPos(this);
    twips::moveOuter(this, at.x() + X - grabX, at.y() + Y - 100);
}

void frmOpen::Label2_MouseUp(double, double) { grabbing = 0; }

bool frmOpen::eventFilter(QObject* o, QEvent* e)
{
    if (o == Label2) {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(e);
            const double X = m->position().x() * twips::perPixel, Y = m->position().y() * twips::perPixel;
            if (e->type() == QEvent::MouseButtonPress)
                Label2_MouseDown(X, Y);
            else if (e->type() == QEvent::MouseMove)
                Label2_MouseMove(X, Y);
            else
                Label2_MouseUp(X, Y);
            return true;
        }
        default:
            break;
        }
    }
    return QDialog::eventFilter(o, e);
}

void frmOpen::keyPressEvent(QKeyEvent* e)
{
    // No control is the cancel button: Escape closes nothing, "C a n c e l" does.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // It gives up on an open still decoding, though.
        endOpening();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void frmOpen::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    auto line = [&p](QColor c, int width, double x1, double y1, double x2, double y2) {
        p.setPen(QPen(c, width, Qt::SolidLine, width > 1 ? Qt::RoundCap : Qt::SquareCap));
        p.drawLine(QPointF(x1 / 15, y1 / 15), QPointF(x2 / 15, y2 / 15));
    };
    // Back to front: the engraved line, the path band, the beads, the raised frame.
    line(Qt::white, 1, 120, 3600, 2760, 3600);
    line(grey, 1, 120, 3615, 2760, 3615);
    p.drawImage(QRectF(twips::rect(120, 2685, 2655, 270)), band_);
    for (int top : {1860, 2460, 3120})
        p.drawImage(QPointF(120 / 15, top / 15.0), bead_);
    line(grey, 2, 4920, 3780, 0, 3780);
    line(grey, 2, 4920, 30, 4920, 3780);
    line(Qt::white, 3, 0, 0, 0, 3780);
    line(Qt::white, 2, 0, 0, 4920, 15);
}
