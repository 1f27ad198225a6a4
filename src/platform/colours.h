#pragma once
// Colours given to a widget as the layouts give them: in every colour group (active,
// inactive, disabled), the rest of its palette kept.
#include <QColor>
#include <QPalette>
#include <QWidget>
#include <initializer_list>
#include <utility>

namespace colours {

using RoleColour = std::pair<QPalette::ColorRole, QColor>;

inline void set(QWidget* w, std::initializer_list<RoleColour> roles)
{
    QPalette p = w->palette();
    for (const auto& [role, c] : roles)
        p.setColor(role, c);
    w->setPalette(p);
}

} // namespace colours
