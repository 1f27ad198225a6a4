#pragma once
// How the readers' and writers' checks say no: the reason in *why, when the caller asked
// for one, and false back.
#include <QString>

namespace reason {

inline bool fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace reason
