#include "imaging/filename.h"

namespace filename {

namespace {

constexpr char16_t escapeBase = 0xDC00;

bool isEscaped(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
// Strict: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
int validSequence(const QByteArray& s, qsizetype i, char32_t* cp)
{
    const auto b = [&](qsizetype k) { return uchar(s[k]); };
    const uchar c = b(i);
    int len;
    char32_t v;
    if (c < 0x80) { *cp = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; }
    else return 0;
    if (i + len > s.size())
        return 0;
    for (int k = 1; k < len; ++k) {
        const uchar t = b(i + k);
        if ((t & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (t & 0x3F);
    }
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

} // namespace

QString fromNative(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t cp;
        const int len = validSequence(bytes, i, &cp);
        if (len == 0) {
            out.append(QChar(char16_t(escapeBase + uchar(bytes[i]))));
            ++i;
            continue;
        }
        out.append(QString::fromUcs4(&cp, 1));
        i += len;
    }
    return out;
}

QByteArray toNative(const QString& name)
{
    QByteArray out;
    out.reserve(name.size());
    qsizetype start = 0; // start of the current run of ordinary text
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (!isEscaped(c))
            continue;
        // A low surrogate right after a high one is half of a real character.
        if (i > 0 && QChar::isHighSurrogate(name[i - 1].unicode()))
            continue;
        out += QStringView(name).mid(start, i - start).toUtf8();
        out += char(c - escapeBase);
        start = i + 1;
    }
    out += QStringView(name).mid(start).toUtf8();
    return out;
}

QString forDisplay(const QString& name)
{
    QString out = name;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out[i].unicode();
        if (isEscaped(c) && !(i > 0 && QChar::isHighSurrogate(out[i - 1].unicode())))
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

} // namespace filename
