#pragma once

namespace zorvan {

// Rules every window and input of the program follows, kept by one filter on the application:
// - a wheel over a chooser, number field or slider without keyboard focus scrolls what is around it (the
//   page, a list) and leaves the value alone; such inputs take focus by click or Tab, never by the wheel;
// - every framed main window, dialog and message box opens inside the available area of its screen with its
//   frame, title bar included (keep_window_inside_screen).
// Installed on the running QApplication; calling again does nothing.
void install_application_guards();

} // namespace zorvan
