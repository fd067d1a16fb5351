#pragma once

#include "core/system_messages.h"

#include <QString>

#include <exception>

namespace zorvan {

// The message a page shows for a caught failure: the system's own Chinese message, or the Chinese name of
// a library or system failure (its own text goes to the log).
inline QString failure_text(const std::exception& e) {
    return QString::fromStdString(user_message(e));
}

} // namespace zorvan
