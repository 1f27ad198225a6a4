// The sound layer: what is requested (recording backend), where bare names are found, the
// shipped wave files, and what really reaches an audio device (SDL's disk driver, run in a
// child process so the driver can be chosen before SDL starts).
#include "auxiliary/PlayEffect.h"
#include "platform/sound.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <SDL_audio.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

using testsupport::RecordingSound;

namespace {

// A mono 16-bit PCM wave of a sine tone: `cycles` whole periods of `hz`, so it loops cleanly.
QByteArray sineWav(int rate, double hz, int cycles, double amp)
{
    const int n = int(std::lround(rate * cycles / hz));
    QByteArray d;
    auto u16 = [&](quint16 v) { d.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) { u16(quint16(v & 0xffff)); u16(quint16(v >> 16)); };
    d.append("RIFF");
    u32(36 + 2 * n);
    d.append("WAVEfmt ");
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    d.append("data");
    u32(2 * n);
    for (int i = 0; i < n; ++i)
        u16(quint16(qint16(std::lround(amp * 32767 * std::sin(2 * M_PI * hz * i / rate)))));
    return d;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

struct WavInfo {
    bool ok = false;
    int format = 0, channels = 0, rate = 0, bits = 0;
    QVector<qint16> samples;  // first channel
};

WavInfo parseWav(const QByteArray& d)
{
    WavInfo w;
    if (d.size() < 12 || !d.startsWith("RIFF") || d.mid(8, 4) != "WAVE")
        return w;
    const uchar* p = reinterpret_cast<const uchar*>(d.constData());
    qsizetype at = 12;
    bool haveFmt = false;
    while (at + 8 <= d.size()) {
        const QByteArray id = d.mid(at, 4);
        const quint32 len = qFromLittleEndian<quint32>(p + at + 4);
        const qsizetype body = at + 8;
        if (body + qsizetype(len) > d.size())
            return w;
        if (id == "fmt ") {
            w.format = qFromLittleEndian<quint16>(p + body);
            w.channels = qFromLittleEndian<quint16>(p + body + 2);
            w.rate = int(qFromLittleEndian<quint32>(p + body + 4));
            w.bits = qFromLittleEndian<quint16>(p + body + 14);
            haveFmt = true;
        } else if (id == "data" && haveFmt && w.bits == 16 && w.channels > 0) {
            for (qsizetype i = 0; i + 2 * w.channels <= qsizetype(len); i += 2 * w.channels)
                w.samples.push_back(qFromLittleEndian<qint16>(p + body + i));
            w.ok = true;
        }
        at = body + len + (len & 1);
    }
    return w;
}

// What the disk child does, step by step, with the gaps between requests in milliseconds.
constexpr int kLoopMs = 600, kAfterMissingMs = 300, kLoopAgainMs = 300, kTailMs = 700;

// Child process: play through SDL's disk driver into OUT and report on stdout.
int diskChild(const QString& out, const QString& loopWav, const QString& shotWav)
{
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(out));

    struct sigaction intBefore {}, termBefore {}, intAfter {}, termAfter {};
    sigaction(SIGINT, nullptr, &intBefore);
    sigaction(SIGTERM, nullptr, &termBefore);

    const int devices = waveOutGetNumDevs();
    int freq = 0, channels = 0;
    uint16_t format = 0;
    sound::outputFormat(&freq, &format, &channels);
    sigaction(SIGINT, nullptr, &intAfter);
    sigaction(SIGTERM, nullptr, &termAfter);
    const bool signalsKept = intAfter.sa_handler == intBefore.sa_handler
        && termAfter.sa_handler == termBefore.sa_handler;

    const int loopStarted = sndPlaySound(loopWav, sound::SND_ASYNC | sound::SND_LOOP);
    QThread::msleep(kLoopMs);
    const int missingStarted = sndPlaySound("no-such-sound-here.wav", sound::SND_ASYNC);
    QThread::msleep(kAfterMissingMs);
    sndPlaySound(loopWav, sound::SND_ASYNC | sound::SND_LOOP);
    QThread::msleep(kLoopAgainMs);
    const int shotStarted = sndPlaySound(shotWav, sound::SND_ASYNC);
    QThread::msleep(kTailMs);
    sound::shutdown();

    std::printf("devices %d\nformat %d %d %d\nsignals %d\nstarted %d %d %d\n", devices, freq,
                int(format), channels, signalsKept ? 1 : 0, loopStarted, missingStarted,
                shotStarted);
    return 0;
}

// Child process: open the sound output through ALSA on a card that does not exist, as on a
// machine without sound, then say something on stderr that must still get through.
int alsaChild()
{
    qputenv("SDL_AUDIODRIVER", "alsa");
    qputenv("ALSA_CARD", "rupelo-no-such-card");
    const int devices = waveOutGetNumDevs();
    const int started = sndPlaySound("scratch.wav", sound::SND_ASYNC);
    sound::shutdown();
    std::fprintf(stderr, "child: still heard\n");
    std::printf("devices %d started %d\n", devices, started);
    return 0;
}

} // namespace

class TestSound : public QObject {
    Q_OBJECT

private slots:
    // PlayEffect asks for the device count and then plays the name as given, once.
    void playEffectRequests_data()
    {
        QTest::addColumn<int>("devices");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("requested");
        QTest::newRow("one device") << 1 << "scratch.wav" << 0 << true;
        QTest::newRow("several devices") << 3 << "error.wav" << 0 << true;
        QTest::newRow("name passed unchanged") << 1 << "Sub Dir/Ｓ.WAV" << 0 << true;
        QTest::newRow("missing file still requested") << 1 << "nothing.wav" << 0 << true;
        QTest::newRow("no device") << 0 << "scratch.wav" << -1 << false;
    }
    void playEffectRequests()
    {
        QFETCH(int, devices);
        QFETCH(QString, name);
        QFETCH(int, result);
        QFETCH(bool, requested);
        RecordingSound rec{uint16_t(devices)};
        const int16_t r = PlayEffect(name);
        QCOMPARE(int(r), result);
        if (!requested) {
            QVERIFY(rec.requests.isEmpty());
            return;
        }
        QCOMPARE(rec.requests.size(), 1);
        QCOMPARE(rec.requests[0].name, name);
        QCOMPARE(int(rec.requests[0].flags), 1);
    }

    // The direct calls (undo, the credits' loop) skip the device test: the request is made
    // with its own flags whatever the device count.
    void directRequestsKeepTheirFlags_data()
    {
        QTest::addColumn<int>("devices");
        QTest::addColumn<int>("flags");
        QTest::newRow("once") << 1 << 1;
        QTest::newRow("loop") << 1 << 9;
        QTest::newRow("loop, no device") << 0 << 9;
    }
    void directRequestsKeepTheirFlags()
    {
        QFETCH(int, devices);
        QFETCH(int, flags);
        RecordingSound rec{uint16_t(devices)};
        sndPlaySound("dedasi.wav", uint16_t(flags));
        sndPlaySound("scratch.wav", 1);
        QCOMPARE(rec.requests.size(), 2);
        QCOMPARE(rec.requests[0].name, QString("dedasi.wav"));
        QCOMPARE(int(rec.requests[0].flags), flags);
        QCOMPARE(rec.requests[1].name, QString("scratch.wav"));
        QCOMPARE(int(rec.requests[1].flags), 1);
    }

    // Removing a test backend returns to the one installed before.
    void backendsNest()
    {
        RecordingSound outer(1);
        {
            RecordingSound inner(1);
            PlayEffect("a.wav");
            QCOMPARE(inner.requests.size(), 1);
        }
        PlayEffect("b.wav");
        QCOMPARE(outer.requests.size(), 1);
        QCOMPARE(outer.requests[0].name, QString("b.wav"));
    }

    // A bare name: the data folder beside the executable first, then the current directory.
    void resolveLooksInDataFolderThenCurrentDirectory()
    {
        const QString data = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/sounds");
        QVERIFY2(QFileInfo::exists(data + "/scratch.wav"), qPrintable(data));

        QTemporaryDir here, elsewhere;
        QVERIFY(here.isValid() && elsewhere.isValid());
        const QByteArray wav = sineWav(22050, 441, 10, 0.2);
        QVERIFY(writeFile(here.filePath("scratch.wav"), wav));
        QVERIFY(writeFile(here.filePath("local-only.wav"), wav));
        const QString before = QDir::currentPath();
        auto back = qScopeGuard([&] { QDir::setCurrent(before); });

        QVERIFY(QDir::setCurrent(here.path()));
        QCOMPARE(sound::resolve("scratch.wav"), data + "/scratch.wav");
        QCOMPARE(QFileInfo(sound::resolve("local-only.wav")).canonicalFilePath(),
                 QFileInfo(here.filePath("local-only.wav")).canonicalFilePath());
        QCOMPARE(sound::resolve("absent.wav"), QString());
        QCOMPARE(sound::resolve(""), QString());
        // The lookup follows the current directory as the file dialog moves it.
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        QCOMPARE(sound::resolve("local-only.wav"), QString());
        QCOMPARE(sound::resolve("scratch.wav"), data + "/scratch.wav");
        // An absolute name is taken as it is.
        QCOMPARE(sound::resolve(here.filePath("local-only.wav")), here.filePath("local-only.wav"));
        QCOMPARE(sound::resolve(here.filePath("absent.wav")), QString());
    }

    // The four shipped files: plain PCM the mixer can load, short effects, a tune that
    // starts and ends at zero so its loop point does not click.
    void shippedSounds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("minSeconds");
        QTest::addColumn<double>("maxSeconds");
        QTest::newRow("scratch") << "scratch.wav" << 0.03 << 0.5;
        QTest::newRow("undo") << "undo.wav" << 0.05 << 0.8;
        QTest::newRow("error") << "error.wav" << 0.1 << 0.9;
        QTest::newRow("dedasi") << "dedasi.wav" << 2.0 << 10.0;
    }
    void shippedSounds()
    {
        QFETCH(QString, name);
        QFETCH(double, minSeconds);
        QFETCH(double, maxSeconds);
        QFile f(QString(RUPELO_SOURCE_DIR "/assets/sounds/") + name);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.size() < 400 * 1024);
        const WavInfo w = parseWav(bytes);
        QVERIFY(w.ok);
        QCOMPARE(w.format, 1);
        QCOMPARE(w.bits, 16);
        QCOMPARE(w.channels, 1);
        QVERIFY(w.rate == 22050 || w.rate == 44100);
        const double seconds = double(w.samples.size()) / w.rate;
        QVERIFY2(seconds >= minSeconds && seconds <= maxSeconds, qPrintable(QString::number(seconds)));
        int peak = 0;
        for (qint16 s : w.samples)
            peak = std::max(peak, std::abs(int(s)));
        QVERIFY2(peak > 3000 && peak < 32767, qPrintable(QString::number(peak)));  // heard, not clipped
        // Starting and ending near zero: no click at the start, the end or the loop point.
        QVERIFY(std::abs(int(w.samples.first())) < 64);
        QVERIFY(std::abs(int(w.samples.last())) < 64);
    }

    // The real backend (SDL's dummy driver here): a missing file is silent and the caller
    // carries on.
    void missingFileIsSilent()
    {
        QVERIFY(waveOutGetNumDevs() > 0);
        QCOMPARE(int(sndPlaySound("no-such-sound-here.wav", 1)), 0);
        QCOMPARE(int(PlayEffect("no-such-sound-here.wav")), 0);
        QCOMPARE(int(sndPlaySound("scratch.wav", 1)), 1);
        sound::shutdown();
        // Closed and opened again on the next request.
        QCOMPARE(int(sndPlaySound("undo.wav", 1)), 1);
        sound::shutdown();
    }

    // No sound card: silence and no driver chatter, while the process's own stderr still
    // reaches the terminal.
    void noCardIsQuiet()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--alsa-child"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(out.contains("started 0"), qPrintable(out));
        QVERIFY2(!err.contains("ALSA lib"), qPrintable(err));
        QVERIFY2(err.contains("child: still heard"), qPrintable(err));
    }

    // Through SDL's disk driver: a loop really is mixed and keeps repeating; a request for
    // a missing file ends it and plays nothing; a new sound ends it too, and after that
    // sound nothing plays.
    void diskDriverMixesAndNewRequestCutsLoop()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int rate = 44100;
        // 44 whole periods of 440 Hz: 100 ms, far shorter than the time it loops for.
        QVERIFY(writeFile(dir.filePath("loop.wav"), sineWav(rate, 440, 44, 0.5)));
        QVERIFY(writeFile(dir.filePath("shot.wav"), sineWav(rate, 1320, 198, 0.3)));
        const QString out = dir.filePath("out.raw");

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {"--disk-child", out, dir.filePath("loop.wav"), dir.filePath("shot.wav")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QString report = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(report.contains("devices ") && !report.contains("devices 0"), qPrintable(report));
        QVERIFY2(report.contains("signals 1"), qPrintable(report));  // SIGINT, SIGTERM left alone
        QVERIFY2(report.contains("started 1 0 1"), qPrintable(report));
        const QStringList format = report.section("format ", 1).section('\n', 0, 0).split(' ');
        QCOMPARE(format.size(), 3);
        const int outRate = format[0].toInt(), outFormat = format[1].toInt(), outChannels = format[2].toInt();
        QCOMPARE(outFormat, int(AUDIO_S16SYS));
        QVERIFY(outRate > 0 && outChannels > 0);

        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray raw = f.readAll();
        const qint16* s = reinterpret_cast<const qint16*>(raw.constData());
        const qsizetype frames = raw.size() / 2 / outChannels;
        QVERIFY2(frames > outRate, qPrintable(QString::number(frames)));

        // 10 ms windows of the first channel: Silent, the Loop's 440 Hz, the sHot's 1320 Hz,
        // or '?' (a window across a change, or anything else).
        const int win = outRate / 100;
        QString classes;
        int loopPeak = 0;
        for (qsizetype at = 0; at + win <= frames; at += win) {
            int peak = 0, crossings = 0;
            for (int i = 0; i < win; ++i) {
                const int v = s[(at + i) * outChannels];
                peak = std::max(peak, std::abs(v));
                if (i > 0 && (s[(at + i - 1) * outChannels] < 0) != (v < 0))
                    ++crossings;
            }
            QChar c = '?';
            if (peak < 40)
                c = 'S';
            else if (crossings >= 7 && crossings <= 11)
                c = 'L';
            else if (crossings >= 24 && crossings <= 29)
                c = 'H';
            if (c == 'L')
                loopPeak = std::max(loopPeak, peak);
            classes += c;
        }

        // Runs of one class, ignoring short stretches of '?' at the changes.
        QVector<QPair<QChar, int>> runs;
        for (QChar c : classes) {
            if (!runs.isEmpty() && runs.last().first == c)
                ++runs.last().second;
            else
                runs.push_back({c, 1});
        }
        QVector<QPair<QChar, int>> clean;
        for (const auto& r : runs) {
            if (r.first == '?' && r.second <= 2)
                continue;
            if (!clean.isEmpty() && clean.last().first == r.first)
                clean.last().second += r.second;
            else
                clean.push_back(r);
        }
        if (!clean.isEmpty() && clean.first().first == 'S')
            clean.removeFirst();  // before the first request
        QString shape;
        for (const auto& r : clean)
            shape += r.first;
        const QString detail = shape + "  " + classes;
        QVERIFY2(shape == "LSLHS", qPrintable(detail));
        QVERIFY2(clean[0].second >= kLoopMs / 20, qPrintable(detail));   // looped on and on
        QVERIFY2(clean[1].second >= kAfterMissingMs / 20, qPrintable(detail));
        QVERIFY2(clean[3].second >= 8, qPrintable(detail));              // the 150 ms shot
        QVERIFY2(clean[4].second >= kTailMs / 20, qPrintable(detail));   // and then nothing
        // The wave went through at its own level (half of full scale).
        QVERIFY2(std::abs(loopPeak - 16384) < 16384 / 8, qPrintable(QString::number(loopPeak)));
    }
};

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--disk-child") == 0) {
        QCoreApplication app(argc, argv);
        return diskChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                         QString::fromLocal8Bit(argv[4]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--alsa-child") == 0) {
        QCoreApplication app(argc, argv);
        return alsaChild();
    }
    QCoreApplication app(argc, argv);
    TestSound t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_sound.moc"
