/*
 * Hands callers the database layer's change count, keeping no copy here.
 */
#include "services/project/stored_changes.h"

#include "db/change_generation.h"

namespace zorvan {

std::uint64_t stored_change_generation() {
    return db::change_generation();
}

} // namespace zorvan
