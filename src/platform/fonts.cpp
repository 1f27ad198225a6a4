#include "platform/fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include <fontconfig/fontconfig.h>
#include <system_error>

namespace fonts {

namespace {
// A thread for work that is done later on the caller's thread anyway: none (not joinable)
// when the system gives no more threads.
template <class F> std::thread beside(F work)
{
    try {
        return std::thread(work);
    } catch (const std::system_error&) {
        return {};
    }
}
} // namespace

std::thread prepareConfiguration()
{
    return beside([] { FcInit(); });
}

std::thread prepareDatabase()
{
    return beside([] { (void)QFontDatabase::families(); });
}

QString japaneseUiFamily() { return QStringLiteral("IPAPGothic"); }

void installSubstitutions()
{
    // Liberation Mono/Sans are metric-compatible with Courier New and Arial; IPA faces
    // carry the Japanese texts.
    QFont::insertSubstitutions("Courier New", QStringList{"Liberation Mono", "IPAGothic"});
    QFont::insertSubstitutions("Courier", QStringList{"Liberation Mono", "IPAGothic"});
    QFont::insertSubstitutions("Arial", QStringList{"Liberation Sans", "IPAPGothic"});
    QFont::insertSubstitutions("MS Sans Serif", QStringList{"Liberation Sans", "IPAPGothic"});
    QFont::insertSubstitutions("Small Fonts", QStringList{"Liberation Sans", "IPAPGothic"});
    QFont::insertSubstitutions("System", QStringList{"IPAPGothic", "IPAGothic"});
    QFont::insertSubstitutions(QString::fromUtf8("ＭＳ 明朝"), QStringList{"IPAMincho", "IPAPMincho"});
    // The default face needs a fallback of its own: make() with an empty face asks for IPAPGothic,
    // and IPAGothic serves where that is not installed.
    QFont::insertSubstitutions("IPAPGothic", QStringList{"IPAGothic"});
}

QFont make(const QString& face, double points, Style style)
{
    QFont f(face.isEmpty() ? japaneseUiFamily() : face);
    // Must be above zero: Qt refuses other sizes with a warning.
    f.setPointSizeF(points);
    f.setBold(style.bold);
    f.setItalic(style.italic);
    f.setUnderline(style.underline);
    return f;
}

} // namespace fonts
