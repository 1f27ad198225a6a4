#include "auxiliary/ErrRet.h"

#include "auxiliary/PlayEffect.h"
#include "platform/mainhost.h"
#include "platform/pixelart.h"
#include "platform/twips.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

ErrRet::ErrRet() : QDialog(nullptr)
{
    setObjectName("ErrRet");
    setAttribute(Qt::WA_DeleteOnClose);
    // Fixed dialog frame: title bar and system menu, nothing to minimise, maximise or resize.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("エラー復帰"));
    const QPixmap icon(QStringLiteral(":/art/erricon.ico"));
    setWindowIcon(QIcon(icon));
    // The client area always opens here; an explicit position keeps Qt from centring it.
    setGeometry(twips::rect(3075, 3225, 5790, 1800));
    setFixedSize(size());

    // Back-most first, so that the front-most control ends up on top.
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(twips::rect(360, 360, 480, 480));
    Image1->setPixmap(pixelart::forLabel(icon, Image1));

    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(twips::rect(1320, 240, 4215, 465));
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(twips::rect(1440, 720, 4215, 465));
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setObjectName("Command1");
    Command1->setGeometry(twips::rect(2400, 1200, 1215, 465));
    Command1->setDefault(true);
    Command1->setFocus();
    connect(Command1, &QPushButton::clicked, this, &QDialog::close);

    const int16_t ignored = PlayEffect(QStringLiteral("error.wav"));
    (void)ignored;
}

void ErrRet::done(int r)
{
    // A closed window is gone for the program at once, though its modal show returns (and
    // deletes it) only later: a report made in between gets a window of its own.
    forget();
    QDialog::done(r);
}

void ErrRet::changeEvent(QEvent* e)
{
    QDialog::changeEvent(e);
    // The frame has no minimise box, but some window managers offer one regardless: a
    // minimised error window would leave the program waiting for a window nobody sees.
    if (e->type() == QEvent::WindowStateChange && (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)))
        QMetaObject::invokeMethod(this, [this] {
            setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
            activateWindow();
        }, Qt::QueuedConnection);
}

void ErrRet::keyPressEvent(QKeyEvent* e)
{
    // Only "OK" and the system menu close the window: it has no cancel button, so Escape
    // does nothing here.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void ErrRet::report(const QString& line1, const QString& line2)
{
    ErrRet* e = instance();
    e->Label1->setText(line1);
    e->Label2->setText(line2);
    MainHost* main = mainhost::current();
    if (main && !QApplication::activeModalWidget())
        main->showModal(e);
    else
        e->exec();
}
