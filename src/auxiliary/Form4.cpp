#include "auxiliary/Form4.h"

#include "auxiliary/Form2.h"
#include "auxiliary/Form3.h"
#include "auxiliary/PlayEffect.h"
#include "auxiliary/aboutframe.h"
#include "platform/colours.h"
#include "platform/fonts.h"
#include "platform/pixelart.h"
#include "platform/sound.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>

namespace {
struct LabelLayout {
    QRect rect;
    const char* text;
    QColor colour;
    QFont font;
    Qt::Alignment align;
};
} // namespace

Form4::~Form4()
{
    forget();
    // Gone by some other way (the program quitting): the sequence goes with it, silently,
    // so no slide tick can reach a window that is no longer there.
    if (!ending_) {
        Form2::destroy();
        Form3::destroy();
    }
}

Form4::Form4() : QDialog(nullptr)
{
    setObjectName("Form4");
    aboutframe::setUp(this, QStringLiteral("about it!!"), {383, 118}, Qt::white);

    const QFont sans = fonts::make("MS Sans Serif", 8.25, {.bold = true});
    const QFont sansItalic = fonts::make("MS Sans Serif", 8.25, {.bold = true, .italic = true});
    const QColor cyan(0x00, 0xFF, 0xFF);
    const LabelLayout labels[6] = {
        {{24, 8, 105, 17}, " program :", cyan, sansItalic, Qt::AlignLeft},
        {{64, 64, 161, 17}, "rupelo@example.org", Qt::white, fonts::make("Arial", 8.25), Qt::AlignLeft},
        {{64, 24, 161, 17}, "るぺろ開発者一同", QColor(0xC0, 0xC0, 0xC0), fonts::ui(9.75, {.bold = true}),
         Qt::AlignLeft},
        {{64, 39, 161, 17}, "rupelo contributors", Qt::white, fonts::make("Courier New", 8.25), Qt::AlignLeft},
        {{24, 52, 73, 17}, " e-mail :", cyan, sansItalic, Qt::AlignLeft},
        {{224, 60, 129, 13}, "(C) rupelo contributors", Qt::white, sans, Qt::AlignHCenter},
    };
    for (int i = 0; i < 6; ++i) {
        auto* l = new QLabel(QString::fromUtf8(labels[i].text), this);
        l->setObjectName(QStringLiteral("Label1_%1").arg(i));
        l->setGeometry(labels[i].rect);
        l->setFont(labels[i].font);
        l->setAlignment(labels[i].align | Qt::AlignTop);
        colours::set(l, {{QPalette::WindowText, labels[i].colour}});
        Label1[i] = l;
    }

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(pixelart::forLabel(QPixmap(":/art/creature_hammer.png"), Image1));
    Image1->setGeometry(272, 16, 32, 32);

    Command1 = new QPushButton(QStringLiteral("o k ?"), this);
    Command1->setObjectName("Command1");
    Command1->setGeometry(144, 88, 209, 24);
    Command1->setFont(fonts::make("Courier New", 13.5, {.bold = true}));
    Command1->setDefault(true);

    // Front-most first: the button, then the labels in their order.
    Image1->raise();
    for (int i : {2, 1, 3, 4, 5, 0})
        Label1[i]->raise();
    Command1->raise();
    Command1->setFocus();
    connect(Command1, &QPushButton::clicked, this, &Form4::Command1_Click);
    // Enter presses the default button in every phase of the sequence, and Space the button
    // that has the focus from the moment the window is shown. Until this window's slide
    // begins it is not on the screen and cannot have the window system's focus: the keys
    // go to the main window or to the about window that entered last, which this modal
    // window blocks. So Enter (keypad Enter too) is also a shortcut of the whole program
    // while this window is shown, and Space while this window is not the active one: once
    // it is, the button takes Space itself, down on the press and clicked on the release.
    auto shortcut = [this](int key) {
        auto* sc = new QShortcut(QKeySequence(key), this);
        sc->setContext(Qt::ApplicationShortcut);
        connect(sc, &QShortcut::activated, Command1, &QPushButton::click);
        return sc;
    };
    shortcut(Qt::Key_Return);
    shortcut(Qt::Key_Enter);
    spaceKey_ = shortcut(Qt::Key_Space);
}

void Form4::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::ActivationChange)
        spaceKey_->setEnabled(!isActiveWindow());
    QDialog::changeEvent(e);
}

void Form4::Form_Load()
{
    // Straight to the sound service, without the device test: the tune loops until the
    // next sound request.
    sndPlaySound(QStringLiteral("dedasi.wav"), sound::SND_ASYNC | sound::SND_LOOP);
}

void Form4::Command1_Click() { endSequence(); }

void Form4::endSequence()
{
    if (ending_)
        return;
    ending_ = true;
    // The scratch replaces the looping tune.
    const int16_t played = PlayEffect(QStringLiteral("scratch.wav"));
    (void)played;
    Form2::destroy();
    Form3::destroy();
    forget();
    done(0);
}

void Form4::closeEvent(QCloseEvent* e)
{
    // Closed from its frame: end the sequence exactly as the button does, so the slide can
    // neither re-create this window nor restart the music.
    e->accept();
    endSequence();
}

void Form4::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const auto px = [](double t) { return t / double(twips::perPixel); };
    const auto line = [&](QColor c, int width, double x1, double y1, double x2, double y2) {
        p.setPen(QPen(c, width, Qt::SolidLine, width > 1 ? Qt::RoundCap : Qt::SquareCap));
        p.drawLine(QPointF(px(x1), px(y1)), QPointF(px(x2), px(y2)));
    };
    // Back to front: the ground, the panel, its rules, the stripes.
    p.drawPixmap(QRect(0, 0, 385, 121), QPixmap(":/art/ground.png"));
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(24.5, 8.5, 328, 72), 6, 6);
    p.setBrush(Qt::NoBrush);
    line(Qt::white, 2, 375, 780, 5280, 780);
    line(Qt::white, 1, 3360, 1200, 3360, 120);
    line(Qt::white, 1, 360, 600, 3360, 600);
    const QColor blue(0x00, 0x00, 0xFF);
    line(blue, 1, 0, 1590, 5760, 1590);
    line(blue, 3, 0, 1530, 5760, 1530);
    line(blue, 5, 0, 1680, 5760, 1680);
    line(blue, 4, 0, 1290, 5760, 1290);
    line(blue, 6, 0, 1410, 5760, 1410);
}
