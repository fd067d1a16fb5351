#pragma once

#include <QStringList>

namespace zorvan {

// The window process's own loop, in an application object the caller made: shows the canvas window of
// the arguments after CANVAS_WINDOW_ARGUMENT, follows the program's lines on standard input, reports on
// standard output, and returns when the window is closed or the program is gone (its input ends).
int run_canvas_window(const QStringList& arguments);

} // namespace zorvan
