#include "imaging/picture.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include <dlfcn.h>
#include <execinfo.h>

// The whole process's allocations go through here, Qt's included, so that one chosen
// allocation of Qt's plugin loader (QFactoryLoader, which the reader and writer call while
// they hold their plugin lock to pick a handler) can be made to fail, as it fails when memory
// runs out, and then succeed again. Qt cannot recover from a failed allocation just
// anywhere, so failures go only there.
namespace {
std::atomic<long> untilFailure{-1}; // -1: nothing fails; n: the n-th such allocation from now
std::atomic<long> counted{0};       // such allocations so far
thread_local bool looking = false;

bool underPluginLoader()
{
    if (looking)
        return false;
    looking = true;
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    bool found = false;
    for (int i = 2; i < n && !found; ++i) {
        Dl_info info;
        if (::dladdr(frames[i], &info) && info.dli_sname)
            found = std::strncmp(info.dli_sname, "_ZN14QFactoryLoader", 19) == 0
                || std::strncmp(info.dli_sname, "_ZNK14QFactoryLoader", 20) == 0;
    }
    looking = false;
    return found;
}

void* allocate(std::size_t n)
{
    bool fails = false;
    if (untilFailure.load(std::memory_order_relaxed) >= -1 && underPluginLoader()) {
        counted.fetch_add(1, std::memory_order_relaxed);
        long left = untilFailure.load(std::memory_order_relaxed);
        while (left >= 0 && !untilFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        fails = left == 0;
    }
    for (;;) {
        if (!fails)
            if (void* p = std::malloc(n ? n : 1))
                return p;
        fails = false;
        // What a standard operator new does when the memory is not there.
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}
} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// An allocation that fails while Qt picks a reader's or writer's handler ends that one call
// (as out of memory, or not at all) and never leaves the next call waiting for ever: Qt
// holds a lock there that it cannot release when an allocation throws under it.
class TestQtSection : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString bmp, png;

    // True when f() ended within a few seconds. A call that hangs is left behind on its own
    // thread; the process ends without it.
    template <typename F>
    static bool endsSoon(F f)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        std::thread([f, done] {
            f();
            done->set_value();
        }).detach();
        return ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    // Each allocation of call() made to fail in turn, on a thread of its own each time (as
    // the count was taken): every call ends, with a result or out of memory, and a plain
    // call after it works.
    template <typename Call, typename Plain>
    void sweep(Call call, Plain plain)
    {
        bool ok = false;
        QVERIFY(endsSoon([&] {
            counted = 0;
            ok = call(nullptr);
        }));
        const long total = counted;
        QVERIFY(ok);
        QVERIFY(total > 0);
        for (long k = 0; k < total; ++k) {
            QString why;
            ok = false;
            const bool ended = endsSoon([&] {
                untilFailure = k;
                try {
                    ok = call(&why);
                } catch (const std::bad_alloc&) {
                    ok = false;
                    why = QStringLiteral("bad_alloc thrown to the caller");
                }
                untilFailure = -1;
            });
            QVERIFY2(ended, qPrintable(QStringLiteral("allocation %1 of %2 failed: the call never ended").arg(k).arg(total)));
            QVERIFY2(ok || why == QStringLiteral("out of memory"),
                     qPrintable(QStringLiteral("allocation %1 of %2 failed: %3").arg(k).arg(total).arg(why)));
            QVERIFY2(endsSoon([&] { ok = plain(); }),
                     qPrintable(QStringLiteral("after allocation %1 of %2 failed, the next call never ended").arg(k).arg(total)));
            QVERIFY2(ok, qPrintable(QStringLiteral("after allocation %1 of %2 failed, the next call failed").arg(k).arg(total)));
        }
    }

private slots:
    void initTestCase()
    {
        void* warm[1];
        ::backtrace(warm, 1); // its first call loads a library, which allocates
        QVERIFY(dir.isValid());
        QImage img(40, 30, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y, qRgb(x * 6, y * 8, 90));
        bmp = dir.filePath("in.bmp");
        png = dir.filePath("in.png");
        QVERIFY(img.save(bmp, "BMP"));
        QVERIFY(img.save(png, "PNG"));
    }

    void readingFails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("bmp") << "in.bmp";
        QTest::newRow("png") << "in.png";
    }
    void readingFails()
    {
        QFETCH(QString, name);
        const QString path = dir.filePath(name);
        sweep([&](QString* why) { return picture::read(path, why).has_value(); },
              [&] {
                  const auto img = picture::read(path);
                  return img && img->size() == QSize(40, 30);
              });
    }

    void writingFails()
    {
        QImage img(40, 30, QImage::Format_RGB32);
        img.fill(qRgb(200, 100, 50));
        const QString out = dir.filePath("out.bmp");
        sweep([&](QString* why) { return picture::write(img, out, {}, why); },
              [&] { return picture::write(img, dir.filePath("plain.bmp"), {}); });
        // What was last written whole is the picture.
        std::optional<QImage> back;
        QVERIFY(endsSoon([&] { back = picture::read(out); }));
        QVERIFY(back);
        QCOMPARE(*back, img);
    }
};

QTEST_GUILESS_MAIN(TestQtSection)
#include "test_qtsection.moc"
