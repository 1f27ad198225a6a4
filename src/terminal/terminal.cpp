#include "terminal/terminal.h"

#include "imaging/filename.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace terminal {

namespace {

// The first failure on standard output, 0 while there is none.
int outError = 0;

QString errnoText(int error)
{
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

bool failed(QString* why)
{
    if (why)
        *why = errnoText(outError);
    return false;
}

} // namespace

void keepStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself, the ones below being open. Read-only for the
        // outputs, so a write is refused (EBADF) as on the closed descriptor.
        const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd)
            ::close(got);
    }
}

bool writeOut(const QByteArray& bytes, QString* why)
{
    if (outError)
        return failed(why);
    // Whatever stdio holds goes first, in order.
    if (std::fflush(stdout) != 0) {
        outError = errno ? errno : EIO;
        return failed(why);
    }
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outError = n < 0 ? errno : EIO;
            return failed(why);
        }
        p += n;
        left -= n;
    }
    return true;
}

bool closeOut(QString* why)
{
    if (!outError && std::fflush(stdout) != 0)
        outError = errno ? errno : EIO;
    if (outError)
        return failed(why);
    // Some file systems report a lost write only at the close. stdio's own stream stays
    // open with an empty buffer, so nothing writes to the closed descriptor at exit.
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
        outError = errno;
        return failed(why);
    }
    return true;
}

void complain(const QString& subject, const QString& reason)
{
    const QString name = QCoreApplication::applicationName();
    const QByteArray line = filename::toNative(QStringLiteral("%1: %2: %3\n").arg(name, subject, reason));
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace terminal
