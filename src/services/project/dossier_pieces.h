#pragma once

// How the dossier keeps large documents: cut into pieces that are stored once by digest, so that a new
// revision adds only the pieces that changed, or, when the revision it follows is at hand, as the list of
// changes from that one. The text a revision stands for is always json_text::dumps(document) of the
// document stored, put back together piece by piece (or change by change) on reading.

#include "core/json.h"
#include "db/session.h"
#include "services/project/dossier_node.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zorvan::dossier_pieces {

// The revision a new one follows: the root piece it is stored under and its document as it reads back,
// parsed whole or as a tree.
struct Parent {
    std::string root_id;
    std::shared_ptr<const Json> document;
    NodePtr tree;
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

// The document stored from `root_id` as a tree whose pieces are read on first use from `source`; a
// document stored as changes has them applied to each part when it is first used, so that a reader of a
// few parts reads only those even when the changes reach every part. `text_bytes` receives the length of
// its text.
NodePtr read_tree(db::Connection& c, std::shared_ptr<const PieceSource> source, const std::string& root_id,
                  std::size_t* text_bytes = nullptr);

// Stores the tree's document for a new revision as `store` does; the nodes whose pieces were written or
// found are noted in `stored` (note their ids once the transaction has committed).
StoredContent store_tree(db::Connection& c, const std::string& project_id, const NodePtr& document,
                         const Parent* parent, std::vector<std::pair<NodePtr, std::string>>* stored);

// store_tree in two steps: what it would write, made ready by reading (the database included) and
// written by nothing, so that a caller can still decide against writing it; then the writing.
class PreparedTree {
public:
    PreparedTree();
    ~PreparedTree();
    PreparedTree(PreparedTree&&) noexcept;
    PreparedTree& operator=(PreparedTree&&) noexcept;

private:
    friend PreparedTree prepare_tree(db::Connection&, const NodePtr&, const Parent*);
    friend StoredContent write_tree(db::Connection&, const std::string&, PreparedTree&&,
                                    std::vector<std::pair<NodePtr, std::string>>*);
    struct Pending;
    std::unique_ptr<Pending> pending_;
};
PreparedTree prepare_tree(db::Connection& c, const NodePtr& document, const Parent* parent);
StoredContent write_tree(db::Connection& c, const std::string& project_id, PreparedTree&& prepared,
                         std::vector<std::pair<NodePtr, std::string>>* stored);

} // namespace zorvan::dossier_pieces
