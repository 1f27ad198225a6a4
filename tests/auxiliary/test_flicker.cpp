// The portrait flicker draws from the program's one generator, which is never seeded: a
// fresh process always makes the same choices, and a second about sequence continues them.
// This binary is its own fresh process: with --choices N it prints the first N choices.
#include "auxiliary/Form2.h"
#include "auxiliary/Form3.h"
#include "auxiliary/Form4.h"
#include "testsupport.h"

#include <QLabel>
#include <QProcess>
#include <QtTest>
#include <cstdio>

namespace {
// Run one about sequence's flicker for n ticks; the choices as '0' (neutral) and '1' (grin).
QString flicker(int n)
{
    testsupport::RecordingSound sound;
    Form2* f2 = Form2::instance();
    f2->Timer2->setEnabled(false);
    QString out;
    for (int i = 0; i < n; ++i) {
        f2->Timer3_Timer();
        out += f2->Picture1[1]->isVisibleTo(f2) ? '1' : '0';
    }
    delete Form4::instance();
    return out;
}

QString freshRun(int n)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), {"--choices", QString::number(n)});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("child failed");
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}
} // namespace

class TestFlicker : public QObject {
    Q_OBJECT

private slots:
    // Must run first: nothing in this process has drawn from the generator before.
    void secondSequenceContinues()
    {
        const QString first = flicker(25);
        QVERIFY(!Form2::exists() && !Form3::exists());
        const QString second = flicker(15);
        const QString fresh = freshRun(40);
        QCOMPARE(first + second, fresh);
        // Had the second sequence started the generator over, it would repeat the first.
        QVERIFY(second != first.left(15));
    }

    void repeatsAcrossRuns()
    {
        const QString a = freshRun(60);
        const QString b = freshRun(60);
        QCOMPARE(a.size(), 60);
        QCOMPARE(a, b);
        QVERIFY(a.contains('0') && a.contains('1'));
    }
};

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--choices") == 0) {
        QApplication app(argc, argv);
        std::printf("%s\n", qPrintable(flicker(QByteArray(argv[2]).toInt())));
        return 0;
    }
    QApplication app(argc, argv);
    TestFlicker t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_flicker.moc"
