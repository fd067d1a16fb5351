#pragma once

// How the dossier keeps large documents: cut into pieces that are stored once by digest, so that a new
// revision adds only the pieces that changed, or, when the revision it follows is at hand, as the list of
// changes from that one. The text a revision stands for is always json_text::dumps(document) of the
// document stored, put back together piece by piece (or change by change) on reading.

#include "core/json.h"
#include "db/session.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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

// The revision a new one follows: the root piece it is stored under and its document as it reads back.
struct Parent {
    std::string root_id;
    std::shared_ptr<const Json> document;
};

// What a revision row keeps of its document: the whole text, or the id of the root piece.
struct StoredContent {
    std::string whole_text;
    std::optional<std::string> root_id;
    std::size_t text_bytes = 0; // length of json_text::dumps(document)
};

// Stores `document` for a new revision inside the caller's transaction on `c`: small documents whole,
// large ones as the changes from `parent` when they are small, else as pieces, of which only those the
// database lacks are written.
StoredContent store(db::Connection& c, const std::string& project_id, const Json& document,
                    const Parent* parent = nullptr);

// The whole text of a document stored from `root_id`. Throws RuntimeError when a piece is missing or
// damaged.
std::string read_text(db::Connection& c, const std::string& root_id);

// The document stored from `root_id`, parsed, and the length of its text.
struct Document {
    Json content;
    std::size_t text_bytes = 0;
};
Document read_document(db::Connection& c, const std::string& root_id);

// SHA-256 (lower-case hex) of json_text::dumps(document, Profile::compact_sorted), computed as the text
// is written instead of from one string of the whole document. Throws ValueError as dumps does.
std::string compact_sorted_digest(const Json& document);

} // namespace zorvan::dossier_pieces
