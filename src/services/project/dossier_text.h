#pragma once

// The text of a dossier document as its pieces store it: json_text's plain text, measured without
// writing it, with the separators pieces join at, the kinds of stored pieces and the refusal of a
// revision that cannot be read. The piece store, the document tree and the changes all build on this.

#include "core/json.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace zorvan::dossier_pieces {

// A document whose text is at most this long is stored whole in its revision row.
inline constexpr std::size_t WHOLE_BYTES = 64u << 10;
// An array or object whose text is longer than this is cut into its items (when it lies less than
// MAX_CUT_DEPTH levels deep); an item shorter than INLINE_BYTES stays in the text around it.
inline constexpr std::size_t CUT_BYTES = 16u << 10;
inline constexpr std::size_t INLINE_BYTES = 1u << 10;
inline constexpr int MAX_CUT_DEPTH = 8;
// A document stored as changes names the one it changes; reading it reads that one first. The chain is
// cut (the document stored in pieces again) after this many links, or once the changes along it add up
// to the text of the document, so that reading costs at most about two parses of the document.
inline constexpr int MAX_CHANGE_CHAIN = 64;

namespace parts {

inline constexpr const char* TEXT_PIECE = "TEXT";
inline constexpr const char* JOIN_PIECE = "JOIN";
inline constexpr const char* CHANGES_PIECE = "DIFF";

// Pieces hold stretches of json_text's plain text of the document, so that written one by one they join
// into the text of the whole document; these are its separators and the lengths it writes.
inline constexpr std::string_view ITEM_SEP = ", ";
inline constexpr std::string_view KEY_SEP = ": ";

// Refuses a revision that cannot be read.
[[noreturn]] void damaged();

// Length of the quoted, escaped text of `s`.
std::size_t string_bytes(std::string_view s);

// Length of the plain text of `v`; arrays and objects to be cut (longer than CUT_BYTES, less than
// MAX_CUT_DEPTH deep) are noted with their length in `cut` when given.
std::size_t measure(const Json& v, int depth, std::unordered_map<const Json*, std::size_t>* cut);

// Equal text: integers by value whatever their sign type, a float never equal to an integer.
bool same_scalar(const Json& a, const Json& b);

} // namespace parts

} // namespace zorvan::dossier_pieces
