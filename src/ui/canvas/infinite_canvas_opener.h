#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace zorvan {

// Opens the canvas page for the user: the given page address, else the default canvas address. Every
// failure is shown in a warning box; nothing is raised to the caller.
void open_infinite_canvas(QWidget* parent, const QString& page_address = QString());

// Replaces the opener (tests); an empty function restores the default.
void set_infinite_canvas_opener_for_tests(std::function<void(QWidget*, const QString&)> opener);

} // namespace zorvan
