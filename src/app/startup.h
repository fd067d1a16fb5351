#pragma once

namespace zorvan {

// Creates the application, shows the main window and runs the event loop; returns the exit code.
int run_application(int argc, char** argv);

} // namespace zorvan
