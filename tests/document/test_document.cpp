// The document's history on its own: edits in place kept as the rectangles they changed,
// grouped edits that overlap, whole-picture steps, and the memory bound. The expected
// pictures are whole snapshots taken by the test as it goes.
#include "document/document.h"

#include <QtTest>

namespace {

QImage filled(int w, int h, QRgb c)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

DocumentState stateOf(const QImage& p, const QByteArray& name = {})
{
    DocumentState s;
    s.picture = p;
    s.source = PictureSource::file(name);
    return s;
}

// An edit as a rendering makes it: offered `area`, paints `rect` in colour c.
QRect paint(Document& d, QRect area, QRect rect, QRgb c)
{
    d.beginEdit(area);
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            d.pixels()->setPixel(x, y, c);
    return d.endEdit();
}

} // namespace

class TestDocument : public QObject {
    Q_OBJECT

private slots:
    // Edits and a group of two that overlap, undone and redone in every order the history
    // allows: each state is the snapshot taken when it was made.
    void editsAndGroupsStepBackAndForth()
    {
        Document d;
        d.reset(stateOf(filled(100, 80, qRgb(9, 9, 9))));
        QList<QImage> snap{d.picture().copy()};
        QCOMPARE(paint(d, QRect(0, 0, 100, 80), QRect(10, 10, 20, 20), qRgb(200, 0, 0)), QRect(10, 10, 20, 20));
        snap << d.picture().copy();
        d.beginGroup();
        paint(d, QRect(0, 0, 100, 80), QRect(20, 5, 30, 30), qRgb(0, 200, 0));
        paint(d, QRect(15, 0, 40, 80), QRect(25, 25, 25, 40), qRgb(0, 0, 200));
        d.endGroup();
        snap << d.picture().copy();
        QCOMPARE(d.undoSteps(), 2);
        // An edit that changes nothing is no step.
        QVERIFY(paint(d, QRect(0, 0, 100, 80), QRect(), 0).isEmpty());
        QCOMPARE(d.undoSteps(), 2);
        // Only the changed rectangles are kept: 20 x 20 and, for the group, 30 x 30 and 25 x 40.
        QCOMPARE(d.historyBytes(), qint64(4) * (20 * 20 + 30 * 30 + 25 * 40));

        int at = 2;
        for (const char* move : {"u", "u", "u", "r", "u", "r", "r", "r", "u"}) {
            const bool undo = *move == 'u';
            const Document::Stepped s = undo ? d.undo() : d.redo();
            const int want = std::clamp(at + (undo ? -1 : 1), 0, 2);
            QCOMPARE(s.moved, want != at);
            at = want;
            QVERIFY2(d.picture() == snap[at], qPrintable(QStringLiteral("after %1, state %2").arg(move).arg(at)));
            QCOMPARE(d.canUndo(), at > 0);
            QCOMPARE(d.canRedo(), at < 2);
        }
    }

    // Whole pictures of other sizes and sources come back with everything they had.
    void wholeStepsKeepTheirSource()
    {
        Document d;
        d.reset(stateOf(filled(10, 10, qRgb(1, 1, 1)), "a\xff.bmp"));
        d.replace(stateOf(filled(30, 20, qRgb(2, 2, 2)), "b.bmp"));
        DocumentState pasted = stateOf(filled(5, 5, qRgb(3, 3, 3)));
        pasted.source = PictureSource::clipboard();
        d.replace(pasted);
        QCOMPARE(d.source(), PictureSource::clipboard());
        QVERIFY(d.undo().whole);
        QCOMPARE(d.picture().size(), QSize(30, 20));
        QCOMPARE(d.source(), PictureSource::file("b.bmp"));
        d.undo();
        QCOMPARE(d.source().name, QByteArray("a\xff.bmp"));
        QCOMPARE(d.picture().pixel(0, 0), qRgb(1, 1, 1));
        d.redo();
        d.redo();
        QCOMPARE(d.source().kind, PictureSource::Kind::Clipboard);
        QCOMPARE(d.picture().size(), QSize(5, 5));
    }

    // Beyond the budget the oldest steps go, the newest stays even when it alone is over:
    // 200 x 200 pictures are 160000 bytes a step, so 1 MiB keeps six of them.
    void historyKeepsToItsBudget()
    {
        Document d;
        d.setHistoryBudget(1 << 20);
        d.reset(stateOf(filled(200, 200, qRgb(0, 0, 0))));
        for (int i = 1; i <= 10; ++i)
            d.replace(stateOf(filled(200, 200, qRgb(i, 0, 0))));
        QCOMPARE(d.undoSteps(), 6);
        QCOMPARE(d.historyBytes(), qint64(6) * 160000);
        while (d.canUndo())
            d.undo();
        QCOMPARE(d.picture().pixel(0, 0), qRgb(4, 0, 0));

        d.setHistoryBudget(100000);
        QCOMPARE(d.undoSteps() + d.redoSteps(), 1);
        d.replace(stateOf(filled(200, 200, qRgb(50, 0, 0))));
        d.replace(stateOf(filled(200, 200, qRgb(60, 0, 0))));
        QCOMPARE(d.undoSteps(), 1);
        QVERIFY(d.historyBytes() > d.historyBudget());
        d.undo();
        QCOMPARE(d.picture().pixel(0, 0), qRgb(50, 0, 0));
    }
};

QTEST_MAIN(TestDocument)
#include "test_document.moc"
