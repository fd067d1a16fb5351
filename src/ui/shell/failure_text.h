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

// The same, followed by what was kept (`kept`) when the failure was the system's or a library's rather
// than a refusal of this system's own, whose message already says what to do.
inline QString failure_text(const std::exception& e, const QString& kept) {
    const QString text = failure_text(e);
    return classify_failure(e) == SystemTrouble::none ? text : text + QStringLiteral("\n") + kept;
}

} // namespace zorvan
