#include "auxiliary/mHlp.h"

#include "auxiliary/placement.h"
#include "platform/clipboard.h"
#include "platform/colours.h"
#include "platform/fonts.h"
#include "platform/pixelart.h"
#include "platform/twips.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include <optional>

namespace {
// The usage text box. Enter belongs to the window's default button, wherever the focus is.
// A paste (Ctrl+V, Shift+Insert, the middle button, the menu's Paste) fetches the text
// itself within the clipboard's deadline: Qt's own paste waits five seconds for every
// request to an owner that never answers, with the window frozen. Nothing to paste pastes
// nothing (Qt's text control took the first of the offered formats without looking whether
// there was one, and crashed when there was none).
class HelpText : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Left to the window, which presses its default button.
            e->ignore();
            return;
        }
        if (e->matches(QKeySequence::Paste)) {
            pasteFrom(QClipboard::Clipboard);
            return;
        }
        QPlainTextEdit::keyPressEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::MiddleButton) {
            setTextCursor(cursorForPosition(e->position().toPoint()));
            return;
        }
        QPlainTextEdit::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::MiddleButton) {
            if (QGuiApplication::clipboard()->supportsSelection())
                pasteFrom(QClipboard::Selection);
            return;
        }
        QPlainTextEdit::mouseReleaseEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        QMenu* menu = createStandardContextMenu(e->pos());
        if (QAction* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"))) {
            paste->disconnect();
            connect(paste, &QAction::triggered, this, [this] { pasteFrom(QClipboard::Clipboard); });
        }
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(e->globalPos());
    }
    // Whether there is something to paste is not asked of the clipboard's owner (the menu
    // asks it as it opens): Paste is offered, and finds out. What else comes through here is
    // a drop, taken only when it offers text (Qt inserts what this lets through, nothing
    // else: every paste is pasteFrom's).
    bool canInsertFromMimeData(const QMimeData* source) const override
    {
        if (source == QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard))
            return true;
        return source && !source->formats().isEmpty() && QPlainTextEdit::canInsertFromMimeData(source);
    }

private:
    void pasteFrom(QClipboard::Mode mode)
    {
        if (isReadOnly())
            return;
        if (const std::optional<QString> t = clipboard::text(mode); t && !t->isEmpty())
            insertPlainText(*t);
    }
};

// Text in one colour on a ground of another, the ground filled.
void textOn(QWidget* w, QColor fg, QColor bg)
{
    colours::set(w, {{QPalette::WindowText, fg}, {QPalette::Text, fg}, {QPalette::Window, bg}, {QPalette::Base, bg}});
    w->setAutoFillBackground(true);
}

QLabel* picture(QWidget* parent, const char* name, const QString& resource, QPoint at)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    QPixmap px(resource);
    l->setPixmap(pixelart::forLabel(px, l));
    // Sized exactly to its picture.
    l->setGeometry(QRect(at, px.isNull() ? QSize(111, 85) : px.size()));
    return l;
}

QLabel* caption(QWidget* parent, const char* name, const QString& text, QRect r)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(r);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setFont(fonts::ui(13.5, {.bold = true}));
    textOn(l, QColor(0xFF, 0xFF, 0x00), QColor(0x00, 0xFF, 0x7F));
    return l;
}
} // namespace

QString mHlp::usageText()
{
    static const char* const lines[25] = {
        "まづ、何でもＥから取り合えず人の ",
        "顔が写ってる bmp画像を開いて ",
        "下さい。 ",
        "bmp以外の画像は、他のビューワ ",
        "(webﾌﾞﾗｳｻﾞ,GV,QT,等々)から ",
        "copy & paste で持ってこれます。 ",
        "win95のドラッグドロップも対応。 ",
        "（ただし１個ずつに限る!!） ",
        "",
        "表情調節スクロールバーで、笑度、 ",
        "怒度を決める。 ",
        "(±75% が程良いな..) ",
        "",
        "図１のように、左上から右下に ",
        "かけてマウスで顔を囲んで下さい。 ",
        "",
        "ボタンを離すとレンダリングを開始 ",
        "します。 ",
        "",
        "図２でレンダリング完了。 ",
        "",
        "save asメニューで、此の画像が ",
        "保存されます。 ",
        "",
        "ゲロやば ！！ ",
    };
    const QString crlf = QStringLiteral("\r\n");
    QString text = crlf;
    for (const char* line : lines)
        text += QString::fromUtf8(line) + crlf;
    return text;
}

QPointF mHlp::centredPos(QSize screen, QSize outer)
{
    return {screen.width() / 2.0 - outer.width() / 2.0, screen.height() / 2.0 - outer.height() / 2.0};
}

mHlp::mHlp() : QDialog(nullptr)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("mHlp");
    setWindowTitle(QStringLiteral(" h  e  l  p "));
    // A normal window: window managers force dialogs onto the screen, and on a small screen
    // this one must stay where the centring put it.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    if (QFile::exists(":/art/blank.png"))
        setWindowIcon(QIcon(":/art/blank.png"));
    setFixedSize(497, 338);
    setAutoFillBackground(true);
    textOn(this, Qt::black, QColor(0xFF, 0x80, 0x80));

    // Tab order: the button first, so it has the focus; then the text box.
    Command1 = new QPushButton(QString::fromUtf8("閉じれ"), this);
    Command1->setObjectName("Command1");
    Command1->setGeometry(384, 12, 97, 29);
    Command1->setFont(fonts::make("System", 13.5, {.bold = true}));
    Command1->setDefault(true);

    Text1 = new HelpText(this);
    Text1->setObjectName("Text1");
    Text1->setGeometry(8, 56, 353, 275);
    Text1->setFrameShape(QFrame::NoFrame);
    Text1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setFont(fonts::make(QString::fromUtf8("ＭＳ 明朝"), 13.5, {.bold = true, .italic = true}));
    Text1->setTabChangesFocus(true);
    colours::set(Text1, {{QPalette::Text, QColor(0xFF, 0xFF, 0x00)}, {QPalette::Base, QColor(0x00, 0x80, 0x00)}});

    Picture2 = picture(this, "Picture2", ":/art/help_figure2.png", {376, 212});
    Picture1 = picture(this, "Picture1", ":/art/help_figure1.png", {376, 56});
    zu2 = caption(this, "zu2", QString::fromUtf8("図 2"), {408, 300, 45, 18});
    zu1 = caption(this, "zu1", QString::fromUtf8("図 1"), {408, 144, 49, 18});

    Label1 = new QLabel(QString::fromUtf8(" 使用方法だよ.... "), this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(8, 8, 337, 32);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setFont(fonts::make(QString::fromUtf8("ＭＳ 明朝"), 18, {.bold = true, .italic = true}));
    textOn(Label1, QColor(0xFF, 0xFF, 0x00), QColor(0x00, 0xFF, 0x7F));

    // Front-most first: later siblings are drawn on top, so stack them in reverse.
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(zu1), static_cast<QWidget*>(zu2),
                       static_cast<QWidget*>(Text1), static_cast<QWidget*>(Picture1),
                       static_cast<QWidget*>(Picture2), static_cast<QWidget*>(Command1)})
        w->raise();
    setTabOrder(Command1, Text1);
    Command1->setFocus();

    connect(Command1, &QPushButton::clicked, this, &mHlp::Command1_Click);
}

void mHlp::Form_Load()
{
    placement::placeOuter(this, [](QSize outer) {
        return centredPos({twips::screenWidth(), twips::screenHeight()}, outer);
    });
    // The layout's own text is never shown: the usage text replaces it on every load.
    Text1->setPlainText(usageText());
}

void mHlp::Command1_Click() { done(0); }

void mHlp::done(int r)
{
    forget();
    QDialog::done(r);
}

void mHlp::closeEvent(QCloseEvent* e)
{
    e->accept();
    done(0);
}

void mHlp::changeEvent(QEvent* e)
{
    QDialog::changeEvent(e);
    // The hints ask for no minimise box, but some window managers draw one regardless: the
    // help is modal, and minimised it would leave the main window blocked with nothing on
    // the screen to bring back.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        QMetaObject::invokeMethod(this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            activateWindow();
        }, Qt::QueuedConnection);
}

void mHlp::paintEvent(QPaintEvent*)
{
    // The magenta arrow between the figures (Line1(0) to Line1(2)), behind the controls.
    QPainter p(this);
    p.setPen(QPen(QColor(0xFF, 0x00, 0xFF), 6, Qt::SolidLine, Qt::RoundCap));
    const auto px = [](int t) { return t / double(twips::perPixel); };
    p.drawLine(QPointF(px(6480), px(3090)), QPointF(px(6480), px(2550)));
    p.drawLine(QPointF(px(6240), px(2850)), QPointF(px(6480), px(3090)));
    p.drawLine(QPointF(px(6720), px(2850)), QPointF(px(6480), px(3090)));
}
