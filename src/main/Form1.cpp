#include "main/Form1.h"

#include "dialog/fileactions.h"
#include "imaging/metadata.h"
#include "platform/buttonkeys.h"
#include "platform/keyfilter.h"
#include "platform/colours.h"
#include "platform/fonts.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QWindow>
#include <vector>

namespace {

// Qt 6.4's horizontal scroll bar takes its left and right arrow keys the wrong way round
// (Left adds, Right subtracts); Left must move the thumb left, towards the lower values.
void arrowKeysTheRightWayRound(QScrollBar* sb)
{
    keyfilter::onKeyPress(sb, [sb](QKeyEvent* ke) {
        if (ke->key() == Qt::Key_Left)
            sb->triggerAction(QAbstractSlider::SliderSingleStepSub);
        else if (ke->key() == Qt::Key_Right)
            sb->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        else
            return false;
        return true;
    });
}
} // namespace

Form1::Form1(QWidget* parent) : QMainWindow(parent)
{
    mainhost::setCurrent(this);
    setWindowTitle(QStringLiteral("rupelo"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    client_ = new QWidget(this);
    client_->setAutoFillBackground(true);
    colours::set(client_, {{QPalette::Window, QColor(128, 128, 128)}});
    setCentralWidget(client_);

    // Controls in tab order; the labels take no focus, the hidden text field is skipped.
    Picture1 = new Canvas(client_);
    Picture1->setObjectName("Picture1");
    Picture1->setGeometry(8, 28, 305, 377);
    {
        // Before any picture, the canvas's blank image is the document's (copy copies it).
        DocumentState blank;
        blank.picture = QImage(305, 377, QImage::Format_RGB32);
        blank.picture.fill(Qt::white);
        doc_.reset(blank);
        doc_.onShare = [this] { Picture1->releasePixels(); };
        Picture1->showPicture(doc_.pixels());
    }

    BmpName = new QLineEdit(client_);
    BmpName->setObjectName("BmpName");
    BmpName->setGeometry(8, 32, 281, 27);
    BmpName->hide();

    HScroll1 = new QScrollBar(Qt::Horizontal, client_);
    HScroll1->setObjectName("HScroll1");
    HScroll1->setGeometry(32, 4, 121, 19);
    HScroll1->setRange(-100, 100);
    HScroll1->setSingleStep(1);
    HScroll1->setPageStep(10);
    HScroll1->setValue(75);
    // The value is taken at the end of a thumb drag, never during it.
    HScroll1->setTracking(false);
    HScroll1->setFocusPolicy(Qt::StrongFocus);
    arrowKeysTheRightWayRound(HScroll1);

    const QString kanji[2] = {QStringLiteral("怒"), QStringLiteral("笑")};
    const int lx[2] = {8, 157};
    for (int i = 0; i < 2; ++i) {
        Label1[i] = new QLabel(kanji[i], client_);
        Label1[i]->setObjectName(QStringLiteral("Label1_%1").arg(i));
        Label1[i]->setGeometry(lx[i], 4, 25, 19);
        Label1[i]->setFont(fonts::ui(13.5, {.bold = true}));
        colours::set(Label1[i], {{QPalette::WindowText, Qt::white}});
        Label1[i]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    Label2 = new QLabel(QStringLiteral("75%"), client_);
    Label2->setObjectName("Label2");
    Label2->setGeometry(184, 4, 49, 19);
    // The Japanese face with half-width digits: in the proportional one "100%" and "-100%"
    // run past the label's 49 pixels and lose their "%".
    QFont percent = fonts::ui(15, {.bold = true});
    percent.setFamily(QStringLiteral("IPAGothic"));
    Label2->setFont(percent);
    Label2->setAutoFillBackground(true);
    colours::set(Label2, {{QPalette::Window, Qt::black}, {QPalette::WindowText, QColor(0, 255, 0)}});
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    goUndo = new QPushButton(QStringLiteral("復活!!"), client_);
    goUndo->setObjectName("goUndo");
    goUndo->setGeometry(240, 4, 49, 21);
    goUndo->setFont(fonts::ui(9.75, {.bold = true}));
    goUndo->setAutoDefault(false);
    buttonkeys::pressOnEnter(goUndo);

    setTabOrder(Picture1, HScroll1);
    setTabOrder(HScroll1, goUndo);

    Timer1 = new VbTimer(this);

    buildMenus();

    // Zoom, as in other viewers; none of them is in a menu. Around the view's middle; the
    // wheel's around the pointer.
    const struct {
        QKeyCombination key;
        int direction; // 0: 100 %
    } zoomKeys[] = {
        {Qt::CTRL | Qt::Key_Plus, 1},
        {Qt::CTRL | Qt::Key_Equal, 1},
        {Qt::CTRL | Qt::Key_Minus, -1},
        {Qt::CTRL | Qt::Key_0, 0},
    };
    for (const auto& k : zoomKeys) {
        auto* sc = new QShortcut(QKeySequence(k.key), this);
        sc->setContext(Qt::WindowShortcut);
        const int direction = k.direction;
        connect(sc, &QShortcut::activated, this, [this, direction] {
            if (direction)
                zoomBy(direction);
            else
                zoomTo(1.0);
        });
    }
    Picture1->onZoomStep = [this](int direction, QPointF anchor) { zoomBy(direction, anchor); };
    updateEditActions();

    connect(HScroll1, &QScrollBar::valueChanged, this, &Form1::HScroll1_Change);
    connect(goUndo, &QPushButton::clicked, this, &Form1::goUndo_Click);
    connect(Timer1, &VbTimer::tick, this, &Form1::Timer1_Timer);
    Picture1->onMouseDown = [this](float x, float y) { Picture1_MouseDown(x, y); };
    Picture1->onMouseMove = [this](float x, float y) { Picture1_MouseMove(x, y); };
    Picture1->onMouseUp = [this](float x, float y) { Picture1_MouseUp(x, y); };
    // A file dropped on the window opens as the file dialog's open would.
    fileactions::acceptPictureDrops(this);
    // Via another window of the program back to this one is an activation again.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
        if (w && w != windowHandle())
            leftForOtherProgram_ = false;
    });

    // The client area's top-left corner lies 33, 60 pixels from the screen's.
    setGeometry(33, 60 - menuBar()->sizeHint().height(), 305, 377 + menuBar()->sizeHint().height());
    // Last: reading the icon has Qt load every format plugin, which a start with a picture
    // has under way on the reader's thread meanwhile.
    if (QFile::exists(":/art/rupelo.ico") || QFile::exists(":/art/rupelo.png"))
        setWindowIcon(QIcon(QFile::exists(":/art/rupelo.png") ? ":/art/rupelo.png" : ":/art/rupelo.ico"));
}

void Form1::buildMenus()
{
    // Menu bar: lower-case captions, no access keys. A row without a command is a separator.
    struct Item {
        QAction* Form1::*action;
        const char* name;
        const char* text;
        QKeyCombination key;
        void (Form1::*command)();
    };
    struct Menu {
        QMenu* Form1::*menu;
        const char* name;
        const char* caption;
        std::vector<Item> items;
    };
    const Menu menus[] = {
        {&Form1::Mfile, "Mfile", "file", {
            {&Form1::Mopen, "Mopen", "open", Qt::CTRL | Qt::Key_O, &Form1::Mopen_Click},
            {&Form1::Msave, "Msave", "save as", Qt::CTRL | Qt::Key_S, &Form1::Msave_Click},
            {&Form1::m1, "m1", "", {}, nullptr},
            {&Form1::Mq, "Mq", "quit", Qt::CTRL | Qt::Key_Q, &Form1::Mq_Click},
        }},
        {&Form1::Medit, "Medit", "edit", {
            {&Form1::Mcpy, "Mcpy", "copy", Qt::CTRL | Qt::Key_C, &Form1::Mcpy_Click},
            {&Form1::Mpast, "Mpast", "paste", Qt::CTRL | Qt::Key_V, &Form1::Mpast_Click},
            {&Form1::Mface, "Mface", "face", Qt::CTRL | Qt::Key_F, &Form1::Mface_Click},
            {&Form1::Mundo, "Mundo", "undo", Qt::CTRL | Qt::Key_Z, &Form1::Mundo_Click},
            {&Form1::Mredo, "Mredo", "redo", Qt::CTRL | Qt::SHIFT | Qt::Key_Z, &Form1::Mredo_Click},
        }},
        {&Form1::Mhelp, "Mhelp", "help", {
            {&Form1::Mabout, "Mabout", "about", Qt::CTRL | Qt::Key_A, &Form1::Mabout_Click},
            {&Form1::m2, "m2", "", {}, nullptr},
            {&Form1::MMhelp, "MMhelp", "help", Qt::CTRL | Qt::Key_H, &Form1::MMhelp_Click},
        }},
    };
    for (const Menu& m : menus) {
        QMenu* menu = menuBar()->addMenu(QString::fromUtf8(m.caption));
        menu->setObjectName(m.name);
        this->*m.menu = menu;
        for (const Item& i : m.items) {
            QAction* a = i.command ? menu->addAction(QString::fromUtf8(i.text)) : menu->addSeparator();
            a->setObjectName(i.name);
            if (i.command) {
                a->setShortcut(QKeySequence(i.key));
                a->setShortcutContext(Qt::WindowShortcut);
                connect(a, &QAction::triggered, this, i.command);
            }
            this->*i.action = a;
        }
    }
    // Forward as other programs have it too.
    Mredo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
}

Form1::~Form1()
{
    mainhost::clear(this);
}

bool Form1::event(QEvent* e)
{
    // Only the program's own windows count: coming back from another program is no
    // activation of the main window, and must not stop a rendering that runs without a
    // progress window. (By the deactivation Qt already knows the new active window.)
    if (e->type() == QEvent::WindowDeactivate) {
        leftForOtherProgram_ = QApplication::activeWindow() == nullptr;
    } else if (e->type() == QEvent::WindowActivate) {
        if (!leftForOtherProgram_)
            activationReset();
        leftForOtherProgram_ = false;
    }
    return QMainWindow::event(e);
}

void Form1::changeEvent(QEvent* e)
{
    QMainWindow::changeEvent(e);
    // The window has no maximize: some window managers offer one regardless; undo it.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
        QMetaObject::invokeMethod(this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); },
                                  Qt::QueuedConnection);
}

void Form1::activationReset()
{
    Timer1->setEnabled(false);
    selLeft = selTop = selRight = selBottom = 0;
    dragX = dragY = 0;
    // The rendering, if one ran, has stopped.
    commitEdit();
}

int Form1::showModal(QDialog* d)
{
    const int r = d->exec();
    // Without a window manager (and offscreen) no activation arrives when a modal window
    // closes, so the reset runs here as well.
    activationReset();
    return r;
}

void Form1::showPicture(const QImage& img, const QString& name)
{
    takePicture(img, PictureFrom::File, name, Fitting::Full);
}

QImage Form1::picture() const { return doc_.picture(); }

void Form1::HScroll1_Change()
{
    const int v = HScroll1->value();
    Label2->setText(QString::number(v) + QStringLiteral("%"));
    // The quotient is a double, stored in the 32-bit degree.
    expressionDegree = float(double(v) / 100.0);
}

void Form1::Mcpy_Click()
{
    QClipboard* cb = QGuiApplication::clipboard();
    cb->clear();
    // The pixels alone: the photo's metadata stays out of other programs' pastes.
    cb->setImage(metadata::without(doc_.picture()));
}

void Form1::Mq_Click()
{
    // Ends every event loop, the nested modal ones included; main() tidies up.
    QCoreApplication::exit(0);
}
