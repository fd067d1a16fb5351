#pragma once

// What the piece store (dossier_pieces.cpp) and the document tree (dossier_tree.cpp) share: the kinds of
// stored pieces, the separators of the document's text and its measure, and the edits a tree part holds
// until its first use. Only those two files include this.

#include "services/project/dossier_pieces.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvan::dossier_pieces {

namespace parts {

inline constexpr const char* TEXT_PIECE = "TEXT";
inline constexpr const char* JOIN_PIECE = "JOIN";
inline constexpr const char* CHANGES_PIECE = "DIFF";

// Pieces hold stretches of json_text's plain text of the document, so that written one by one they join
// into the text of the whole document; these are its separators and the lengths it writes.
inline constexpr std::string_view ITEM_SEP = ", ";
inline constexpr std::string_view KEY_SEP = ": ";

[[noreturn]] void damaged();

// Length of the quoted, escaped text of `s`.
std::size_t string_bytes(std::string_view s);

// Length of the plain text of `v`; arrays and objects to be cut (longer than CUT_BYTES, less than
// MAX_CUT_DEPTH deep) are noted with their length in `cut` when given.
std::size_t measure(const Json& v, int depth, std::unordered_map<const Json*, std::size_t>* cut);

} // namespace parts

// Edits waiting for the first use of the part they change: the part as it was (`base`, read on first use
// itself), the edits that go below it (each path longer than `depth`) and the list that holds them.
struct EditsOnUse {
    using List = std::shared_ptr<const std::vector<TreeEdit>>;
    List list;
    NodePtr base;
    std::vector<const TreeEdit*> edits;
    std::size_t depth = 0;

    // A part that reads as `base` with the edits applied once it is first used; nullptr when they cannot
    // wait: `base` is not read on first use (it is at hand already) or an edit replaces it whole.
    static NodePtr wait(const NodePtr& base, const std::vector<const TreeEdit*>& edits, std::size_t depth,
                        const List& list);
    // The part with the edits applied (its own parts' edits waiting in turn).
    NodePtr apply() const;
};

} // namespace zorvan::dossier_pieces
