#include "imaging/picture.h"
#include "imaging/qtsection.h"
#include "testsupport.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUPELO_ASAN 1 // its shadow memory takes terabytes of address space: no RLIMIT_AS
#endif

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

namespace {
using testsupport::inChild;

// The address space this process may still take is set to what it uses now and a little
// more: a megabyte, less than a section's reserve.
bool nearlyOutOfMemory()
{
    const rlim_t inUse = testsupport::addressSpaceInUse();
    const rlimit lim{inUse + (1 << 20), RLIM_INFINITY};
    return inUse > 0 && ::setrlimit(RLIMIT_AS, &lim) == 0;
}

// Takes bytes and touches them, as operator new does (the new handler called while there
// is no memory), from a mapping of its own so that it surely takes address space (malloc
// may take it from room it reserved earlier); false when it threw.
bool take(std::size_t bytes)
{
    for (;;) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            std::memset(p, 1, bytes);
            ::munmap(p, bytes);
            return true;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            return false;
        try {
            handler();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
}
} // namespace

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
    static bool endsSoon(F f, int seconds = 5)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        std::thread([f, done] {
            f();
            done->set_value();
        }).detach();
        return ended.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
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
    // Sections run one at a time: a second thread's section begins when the first's ends.
    void sectionsOnSeveralThreadsTakeTurns()
    {
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    QtSection section;
                    const int now = ++inside;
                    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    --inside;
                }
            });
        for (auto& t : threads)
            t.join();
        QCOMPARE(most.load(), 1);
    }

    // rupelo-render reads on several threads at once, each picking its handler in a
    // section, while allocations there fail now and then: every read ends, whole or out of
    // memory, and the pictures read are right.
    void readersOnSeveralThreads()
    {
        std::atomic<int> wrong{0}, done{0};
        std::atomic<bool> failing{true};
        std::thread injector([&] {
            for (long k = 0; failing; k = (k + 1) % 7) {
                untilFailure = k;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            untilFailure = -1;
        });
        const bool ended = endsSoon([&] {
            std::vector<std::thread> readers;
            for (int t = 0; t < 6; ++t)
                readers.emplace_back([&, t] {
                    for (int i = 0; i < 40; ++i) {
                        QString why;
                        const auto img = picture::read(t % 2 ? bmp : png, &why);
                        if (img ? img->size() != QSize(40, 30) : why != QStringLiteral("out of memory"))
                            ++wrong;
                        ++done;
                    }
                });
            for (auto& r : readers)
                r.join();
        }, 60);
        failing = false;
        injector.join();
        QVERIFY2(ended, qPrintable(QStringLiteral("%1 of 240 reads ended").arg(done.load())));
        QCOMPARE(wrong.load(), 0);
        QVERIFY(endsSoon([&] { QVERIFY(picture::read(bmp)); }));
    }

    // Inside a section an allocation the memory left cannot hold, by less than the reserve,
    // succeeds; outside one it fails at once and leaves the reserve to the section.
    void theReserveIsTheSections()
    {
#ifdef RUPELO_ASAN
        QSKIP("an address space limit cannot be set under AddressSanitizer");
#endif
        const int status = inChild([] {
            std::atomic<int> stage{0};
            bool outsideTook = true;
            std::thread outside([&] {
                stage = 1;
                while (stage != 2)
                    std::this_thread::yield();
                outsideTook = take(3 << 20);
                stage = 3;
            });
            while (stage != 1)
                std::this_thread::yield();
            QtSection section;
            if (!section.ready() || !nearlyOutOfMemory())
                return 10;
            stage = 2;
            while (stage != 3)
                std::this_thread::yield();
            outside.join();
            if (outsideTook)
                return 11; // the limit did not hold
            // Limited again now that the other thread is gone (its stack may have been given
            // back): the allocation fits only in the room the reserve leaves.
            if (!nearlyOutOfMemory())
                return 10;
            return take(3 << 20) ? 0 : 1;
        });
        QCOMPARE(status, 0);
    }

    // Once the reserve is spent, an allocation inside a section waits a little for another
    // thread to give memory back, and then fails: it never waits for ever.
    void aSectionWaitsALittleForMemory_data()
    {
        QTest::addColumn<bool>("givenBack");
        QTest::newRow("memory given back meanwhile") << true;
        QTest::newRow("none given back") << false;
    }
    void aSectionWaitsALittleForMemory()
    {
        QFETCH(bool, givenBack);
#ifdef RUPELO_ASAN
        QSKIP("an address space limit cannot be set under AddressSanitizer");
#endif
        const int status = inChild([givenBack] {
            void* held = ::mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (held == MAP_FAILED)
                return 12;
            std::atomic<bool> limited{false};
            std::thread other([&] {
                while (!limited)
                    std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (givenBack)
                    ::munmap(held, 64 << 20);
            });
            bool took;
            {
                QtSection section;
                if (!section.ready() || !nearlyOutOfMemory())
                    return 10;
                limited = true;
                took = take(16 << 20);
            }
            other.join();
            return took ? 0 : 1;
        });
        QCOMPARE(status, givenBack ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(TestQtSection)
#include "test_qtsection.moc"
