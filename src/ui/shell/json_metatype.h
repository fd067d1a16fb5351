#pragma once

// Json travels in queued signals between worker threads and pages; it is declared to Qt's type system
// once, here, for every header that needs it.

#include "core/json.h"

#include <QMetaType>

Q_DECLARE_METATYPE(zorvan::Json)
