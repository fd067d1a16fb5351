#pragma once

// A revision that follows another can be stored as the changes that turn the document of the one before
// into its own: ["s", path, value] sets the value at path (a member replaced where it stands or added at
// the end, an item replaced or appended), ["t", path, n] cuts the list at path to n items; a path lists
// member names and item numbers. Members are compared in their stored order and scalars by their text,
// so the changes applied to the earlier document as it reads back give the new document's text exactly.

#include "services/project/dossier_node.h"

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace zorvan::dossier_pieces::parts {

// The changes from `before` to `after` and the bytes they count for; nothing once they would pass
// `limit`. Parts the two share are not walked.
struct Changes {
    Json list;
    std::size_t bytes = 0;
};
std::optional<Changes> changes_between(const Ref& before, const Ref& after, std::size_t limit);

// Applies a list of changes to the document it was made from; a list that does not fit it is damage.
void apply_changes(Json& document, Json& changes);

} // namespace zorvan::dossier_pieces::parts
