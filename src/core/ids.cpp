/*
 * Builds identifiers from Qt's random UUIDs; the prefixed form keeps the first 12 hex digits,
 * which end just before the fixed version digit.
 */
#include "core/ids.h"

#include "core/text.h"

#include <QUuid>

namespace zorvan {

std::string uuid4_hex() {
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

std::string uuid4() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string new_id(std::string_view prefix) {
    std::string out(prefix);
    out += "_";
    out += text::to_upper(uuid4_hex().substr(0, 12));
    return out;
}

} // namespace zorvan
