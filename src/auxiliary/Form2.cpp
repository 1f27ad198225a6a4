#include "auxiliary/Form2.h"

#include "auxiliary/Form3.h"
#include "auxiliary/Form4.h"
#include "auxiliary/aboutframe.h"
#include "auxiliary/slide.h"
#include "platform/colours.h"
#include "platform/fonts.h"
#include "platform/pixelart.h"
#include "platform/rng.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>

namespace {
// Where each window's client area sits below the top of the screen, twips.
constexpr double clientTop[3] = {5025, 3570, 1785};

QWidget* aboutWindow(int i)
{
    switch (i) {
    case 0: return Form2::exists() ? Form2::instance() : nullptr;
    case 1: return Form3::exists() ? Form3::instance() : nullptr;
    default: return Form4::exists() ? Form4::instance() : nullptr;
    }
}

// The real windows, for the slide-in.
class RealWindows : public slide::Windows {
public:
    explicit RealWindows(Form2* f) : form_(f) {}
    bool exists(int i) const override { return aboutWindow(i) != nullptr; }
    double left(int i) const override { return form_->left(i); }
    void setLeft(int i, double t) override
    {
        form_->setLeft(i, t);
        // The first step of a window's slide is where it is first seen.
        aboutframe::enterScreen(aboutWindow(i));
    }
    double clientWidth(int i) const override { return double(aboutWindow(i)->width()) * twips::perPixel; }
    void arrived() override
    {
        form_->Timer2->setEnabled(false);
        form_->Timer3->setEnabled(true);
        if (Form3::exists())
            Form3::instance()->Timer1->setEnabled(true);
    }

private:
    Form2* form_;
};

QLabel* label(QWidget* parent, const char* name, const QString& text, QRect r, QColor c, const QFont& f)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(r);
    l->setFont(f);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    colours::set(l, {{QPalette::WindowText, c}});
    return l;
}
} // namespace

// "rupelo!" in sixteen thick strokes, below the label 元 祖; u and p share a stem.
const std::array<QLineF, 16> Form2::strokes{{
    // r
    {128, 52, 128, 77}, {128, 62, 146, 52},
    // u, and the stem it shares with p
    {162, 52, 162, 77}, {162, 77, 184, 77}, {184, 52, 184, 83},
    // p's bowl
    {184, 52, 206, 60}, {206, 60, 184, 69},
    // e
    {244, 52, 222, 64}, {222, 64, 244, 77}, {222, 64, 240, 64},
    // l
    {260, 36, 260, 77},
    // o
    {276, 77, 289, 52}, {289, 52, 302, 77}, {302, 77, 276, 77},
    // !
    {320, 36, 320, 66}, {320, 76, 320, 77},
}};

Form2::Form2() : QWidget(nullptr, Qt::Window)
{
    setObjectName("Form2");
    aboutframe::setUp(this, QStringLiteral("about it"), {386, 118}, QColor(0x00, 0xFF, 0xFF));

    Timer3 = new VbTimer(this, 100, false);
    const char* const art[2] = {":/art/portrait_neutral.png", ":/art/portrait_grin.png"};
    for (int i = 0; i < 2; ++i) {
        Picture1[i] = new QLabel(this);
        Picture1[i]->setObjectName(QStringLiteral("Picture1_%1").arg(i));
        QPixmap px(art[i]);
        Picture1[i]->setPixmap(pixelart::forLabel(px, Picture1[i]));
        Picture1[i]->setGeometry(QRect({0, 0}, px.isNull() ? QSize(103, 120) : px.size()));
    }
    Picture1[1]->hide();
    // Running from the start, with no interval until the load step sets one.
    Timer2 = new VbTimer(this, 0, true);
    Label2 = label(this, "Label2", QStringLiteral("Ver 1.1"), {256, 92, 105, 21}, QColor(0x80, 0x80, 0x80),
                   fonts::make("Courier New", 13.5, {.bold = true}));
    Label1 = label(this, "Label1", QString::fromUtf8("元 祖"), {112, 4, 65, 21}, Qt::white,
                   fonts::make("System", 13.5, {.bold = true, .italic = true}));
    // Front-most first.
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                       static_cast<QWidget*>(Picture1[1]), static_cast<QWidget*>(Picture1[0])})
        w->raise();

    connect(Timer2, &VbTimer::tick, this, &Form2::Timer2_Timer);
    connect(Timer3, &VbTimer::tick, this, &Form2::Timer3_Timer);
}

void Form2::setLeft(int i, double t)
{
    // Kept as the window system keeps it, in whole pixels. The value is remembered rather
    // than read back: a window manager may pull a window that is mapped off the screen
    // partly onto it, and the slide must still start from beyond the edge.
    lefts_[i] = double(twips::toPixels(t)) * twips::perPixel;
    aboutframe::place(aboutWindow(i), lefts_[i], clientTop[i]);
}

void Form2::Form_Load()
{
    const double sw = twips::screenWidth();
    setLeft(0, sw + slide::startOffset[0]);
    // Touching Form3 creates it, hidden.
    Form3::instance();
    setLeft(1, sw + slide::startOffset[1]);
    // Creating the credits window starts the music.
    Form4::instance();
    setLeft(2, sw + slide::startOffset[2]);
    Timer2->setInterval(52);
    slideStep = slide::step;
    slideState = 0;
}

void Form2::Timer2_Timer()
{
    RealWindows w(this);
    slide::tick(slideState, slideStep, twips::screenWidth(), w);
}

void Form2::Timer3_Timer()
{
    const int grin = int(rng::rnd() * 2);
    if (grin == 1) {
        Picture1[1]->show();
        Picture1[0]->hide();
    } else {
        Picture1[0]->show();
        Picture1[1]->hide();
    }
}

void Form2::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(QPen(QColor(0xFF, 0x00, 0x00), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const QLineF& l : strokes)
        p.drawLine(l);
}

void Form2::closeEvent(QCloseEvent* e)
{
    // Closed on its own: it goes, and takes its timers with it; the others stay, and those
    // whose slide had not begun are put on the screen where they wait, or nothing would be
    // left to end the sequence with.
    Timer2->setEnabled(false);
    Timer3->setEnabled(false);
    for (int i = 1; i < 3; ++i)
        if (QWidget* w = aboutWindow(i))
            aboutframe::enterScreen(w);
    forget();
    e->accept();
}
