#include "progress/stts.h"

#include "platform/buttonkeys.h"
#include "platform/colours.h"
#include "platform/fonts.h"
#include "platform/mainhost.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <cmath>

namespace {

const QColor grey(128, 128, 128);

} // namespace

void FilledShape::setFillColor(const QColor& c)
{
    if (c == fill_)
        return;
    fill_ = c;
    update();
}

void FilledShape::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), fill_);
}

namespace sttsbar {

int lastSegment(double p)
{
    const double n = std::floor(16.0 * p / 101.0);
    // The count is a 16-bit integer; keep it there.
    if (n < -32768.0)
        return -32768;
    if (n > 32767.0)
        return 32767;
    return int(n);
}

} // namespace sttsbar

stts::stts() : QDialog(mainhost::widget(), Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName("stts");
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    colours::set(this, {{QPalette::Window, grey}, {QPalette::WindowText, Qt::white}});
    // Nothing moves or centres it: the client area is the whole window.
    setGeometry(278, 252, 281, 99);
    setFixedSize(281, 99);

    // Children are created back to front, so the first of the layout ends up on top.
    auto label = [this](const char* name, const QString& text, QRect r, const QFont& f,
                        Qt::Alignment align) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        l->setGeometry(r);
        l->setFont(f);
        l->setAlignment(align | Qt::AlignTop);
        l->setFocusPolicy(Qt::NoFocus);
        return l;
    };
    const QFont smallFonts = fonts::make("Small Fonts", 6.75);

    Label1[0] = label("Label1_0", "status:", {152, 42, 65, 17}, fonts::make("Courier New", 9.75), Qt::AlignRight);
    Label2 = label("Label2", " now rendering !", {8, 14, 224, 27}, fonts::make("Courier New", 18, {.bold = true}),
                   Qt::AlignLeft);
    Label2->adjustSize();
    statL = label("statL", "000", {216, 42, 40, 16}, fonts::make("Courier New", 9.75), Qt::AlignRight);
    colours::set(statL, {{QPalette::WindowText, QColor(255, 0, 255)}});
    Label1[1] = label("Label1_1", "%", {259, 42, 11, 16}, fonts::make("Courier", 12), Qt::AlignHCenter);
    Label1[1]->adjustSize();
    Label1[3] = label("Label1_3", "width :", {64, 76, 33, 13}, smallFonts, Qt::AlignRight);
    Label1[4] = label("Label1_4", "[pixel]", {128, 76, 33, 15}, smallFonts, Qt::AlignLeft);
    Label1[2] = label("Label1_2", "height :", {168, 76, 33, 13}, smallFonts, Qt::AlignRight);
    Label1[5] = label("Label1_5", "[pixel]", {232, 76, 33, 15}, smallFonts, Qt::AlignLeft);
    Label1[6] = label("Label1_6", "selection", {8, 76, 57, 13}, smallFonts, Qt::AlignHCenter);
    seleX = label("seleX", "000", {96, 76, 27, 13}, smallFonts, Qt::AlignRight);
    seleY = label("seleY", "000", {200, 76, 27, 13}, smallFonts, Qt::AlignRight);
    Label1[7] = label("Label1_7", "/", {160, 76, 9, 15}, fonts::make("Courier", 9.75), Qt::AlignHCenter);

    Command1 = new QPushButton(QStringLiteral("cancel"), this);
    Command1->setObjectName("Command1");
    Command1->setGeometry(152, 59, 119, 18);
    Command1->setFont(fonts::make("Courier New", 8.25));
    Command1->setAutoDefault(false);
    Command1->setDefault(false);
    buttonkeys::pressOnEnter(Command1);
    colours::set(Command1, {{QPalette::Button, Qt::black}, {QPalette::ButtonText, Qt::white}});

    Picture1 = new QFrame(this);
    Picture1->setObjectName("Picture1");
    Picture1->setGeometry(8, 42, 145, 35);
    Picture1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Picture1->setLineWidth(1);
    Picture1->setAutoFillBackground(true);
    colours::set(Picture1, {{QPalette::Window, grey}, {QPalette::WindowText, Qt::black}});
    Picture1->setFocusPolicy(Qt::StrongFocus);
    // Inside the one-pixel border, as the segments' coordinates are.
    for (int k = 0; k < 16; ++k) {
        Shape1[k] = new FilledShape(Picture1);
        Shape1[k]->setObjectName(QStringLiteral("Shape1_%1").arg(k));
        Shape1[k]->setGeometry(1 + 8 + 8 * k, 1 + 10, 6, 17);
        // As stored in the layout; creation blacks them out below.
        Shape1[k]->setFillColor(k <= 10 ? sttsbar::segmentOn : sttsbar::segmentOff);
    }
    // Raise in layout order, front-most last.
    for (QWidget* w : std::initializer_list<QWidget*>{Label1[0], Label2, statL, Label1[1], Label1[3], Label1[4],
                                                      Label1[2], Label1[5], Label1[6], seleX, seleY, Label1[7],
                                                      Command1, Picture1})
        w->raise();
    setTabOrder(Picture1, Command1);
    // The bar is first in the tab order, so it has the focus when the window opens; left to
    // Qt, the focus lands on "cancel" in real windows, where Enter would stop the rendering.
    Picture1->setFocus();

    Timer2 = new VbTimer(this, 200, true);
    Timer1 = new VbTimer(this, 750, true);
    connect(Timer1, &VbTimer::tick, this, &stts::Timer1_Timer);
    connect(Timer2, &VbTimer::tick, this, &stts::Timer2_Timer);
    connect(Command1, &QPushButton::clicked, this, &stts::Command1_Click);

    // Creation: every segment black, in index order.
    for (FilledShape* s : Shape1)
        s->setFillColor(sttsbar::segmentOff);
}

void stts::Timer1_Timer()
{
    if (!Label2->isHidden()) {
        Label2->hide();
        return;
    }
    Label2->show();
}

void stts::setPercent(qint64 percent)
{
    percent_ = double(percent);
    statL->setText(QString::number(percent));
}

void stts::Timer2_Timer()
{
    // A percentage above 100 would ask for a segment past the last one; the renderer closes
    // the window in the tick that reports one, but stay inside the bar all the same.
    const int n = std::min(sttsbar::lastSegment(percent_), int(Shape1.size()) - 1);
    for (int i = 0; i <= n; ++i)
        Shape1[i]->setFillColor(sttsbar::segmentOn);
}

void stts::Command1_Click() { close(); }

void stts::closing()
{
    // Gone at once: nothing ticks any more, and the next caption creates a new window.
    if (!forget())
        return;
    Timer1->setEnabled(false);
    Timer2->setEnabled(false);
    emit closed();
}

void stts::done(int r)
{
    closing();
    QDialog::done(r);
}

void stts::closeEvent(QCloseEvent* e)
{
    closing();
    QDialog::closeEvent(e);
    // A window that was never shown has nothing to hide; it still goes.
    e->accept();
}

void stts::keyPressEvent(QKeyEvent* e)
{
    // Only "cancel" closes the window: Escape does nothing here.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void stts::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Shape2, the bottom layer: the frame around all the content, corners rounded.
    p.setPen(QPen(Qt::black, 0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRect(8, 12, 264, 78), 6, 6);
    // The raised edge, then the two rules, back to front.
    p.setPen(QPen(Qt::black, 0));
    p.drawLine(280, 0, 280, 98); // Line4
    p.setPen(QPen(Qt::white, 0));
    p.drawLine(0, 0, 281, 0);    // Line1
    p.drawLine(0, 102, 0, 0);    // Line2
    p.setPen(QPen(Qt::black, 0));
    p.drawLine(280, 98, 0, 98);  // Line3
    p.drawLine(152, 42, 270, 42); // Line5(1)
    p.drawLine(64, 76, 64, 89);   // Line5(2)
}
