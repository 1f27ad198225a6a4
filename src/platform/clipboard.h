#pragma once
// The system clipboard's picture or text, fetched within a deadline.
//
// On X the clipboard's content lives in the program that owns it, and Qt asks that owner
// for each format separately, waiting about five seconds for every answer: an owner that
// never answers freezes the window for half a minute. Here the owner is asked once for the
// formats it offers and once for the one picture format taken, all within one deadline;
// only the start of a list of formats is looked at, and no reply beyond a picture's size.
#include <QClipboard>
#include <QImage>
#include <QString>
#include <optional>

namespace clipboard {

// How long a paste may wait for another program, in total.
constexpr int deadlineMs = 1000;

// The picture on the clipboard, through picture::fromMime()'s checks; std::nullopt when
// there is none, it cannot be read, or its owner has not delivered it within the deadline
// (*why then says which).
std::optional<QImage> picture(int timeoutMs = deadlineMs, QString* why = nullptr);

// The text on the clipboard or the primary selection (mode), fetched the same way: at most
// 16 MiB, std::nullopt when there is none or its owner has not delivered it in time.
std::optional<QString> text(QClipboard::Mode mode, int timeoutMs = deadlineMs, QString* why = nullptr);

} // namespace clipboard
