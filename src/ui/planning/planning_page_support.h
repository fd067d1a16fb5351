#pragma once

// Small helpers shared by the pages of steps 2 to 4.

#include "ui/shell/theme.h"

#include <QString>
#include <QWidget>

#include <string>

namespace zorvan::planning_ui {

// The dash between the two numbers of a range (U+2013).
inline const QString EN_DASH = QStringLiteral("\u2013");

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Sets a widget's own sheet. The theme runtime recolours sheets only when a widget is shown, so a sheet
// changed on a visible widget is recoloured here at once.
inline void set_look(QWidget* widget, const QString& sheet) {
    widget->setStyleSheet(sheet);
    if (theme::_ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_widget(widget);
    }
}

} // namespace zorvan::planning_ui
