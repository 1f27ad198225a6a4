// The owner of a window that exists when first touched and goes when it closes.
#include "platform/ownedwindow.h"

#include <QCloseEvent>
#include <QDialog>
#include <QtTest>

namespace {

// A window that, like the program's, reaches itself through instance() in its creation
// steps and forgets itself when it closes.
class Probe : public QDialog, public OwnedWindow<Probe> {
    friend class OwnedWindow<Probe>;

public:
    using OwnedWindow<Probe>::destroy;
    static inline int created = 0;
    static inline bool sawItselfInLoad = false;

protected:
    void closeEvent(QCloseEvent* e) override
    {
        forget();
        QDialog::closeEvent(e);
        e->accept();
    }

private:
    Probe() { setAttribute(Qt::WA_DeleteOnClose); ++created; }
    void Form_Load() { sawItselfInLoad = exists() && instance() == this; }
};

// One without creation steps of its own.
class Plain : public QWidget, public OwnedWindow<Plain> {
    friend class OwnedWindow<Plain>;
    Plain() = default;

public:
    using OwnedWindow<Plain>::destroy;
};

} // namespace

class TestOwnedWindow : public QObject {
    Q_OBJECT
private slots:
    void createdOnceOnFirstTouch()
    {
        QVERIFY(!Probe::exists());
        Probe* p = Probe::instance();
        QCOMPARE(Probe::created, 1);
        QVERIFY(Probe::sawItselfInLoad);
        QCOMPARE(Probe::instance(), p);
        QCOMPARE(Probe::created, 1);
        Probe::destroy();
        QVERIFY(!Probe::exists());
    }

    void forgottenAtCloseThoughDeletedLater()
    {
        QPointer<Probe> p = Probe::instance();
        Probe::closeIfExists();
        QVERIFY(!Probe::exists());
        QVERIFY(p); // deletion waits for the event loop
        Probe* next = Probe::instance();
        QVERIFY(next != p.data());
        QTRY_VERIFY(!p);
        QCOMPARE(Probe::instance(), next);
        Probe::destroy();
    }

    void deletedElsewhereIsForgotten()
    {
        Plain* w = Plain::instance();
        delete w;
        QVERIFY(!Plain::exists());
        Plain::closeIfExists();
        Plain::destroy();
        QVERIFY(Plain::instance() != nullptr);
        Plain::destroy();
        QVERIFY(!Plain::exists());
    }
};

QTEST_MAIN(TestOwnedWindow)
#include "test_ownedwindow.moc"
