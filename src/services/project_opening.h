#pragma once

#include "services/project/project_service.h"

namespace zorvan {

// The project service as the program uses it. Opening a project also settles what the capabilities above
// the project store left unfinished, after the store's own recoveries: a novel import cut short, the
// manifest's mirror of the rule-pack pins, and, last, core runs left open. Every caller that opens a
// project for work (the window, tests, tools) takes its service from here; open_project stays one
// blocking call that may run on a worker thread.
ProjectService make_project_service();

} // namespace zorvan
