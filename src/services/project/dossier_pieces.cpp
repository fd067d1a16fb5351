#include "services/project/dossier_pieces.h"

#include "services/project/dossier_changes.h"
#include "services/project/dossier_node.h"
#include "services/project/dossier_text.h"

#include "core/background_work.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/run_beside.h"
#include "core/utc_time.h"
#include "db/mapping.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvan::dossier_pieces {

// The pieces and their parts are named (not anonymous) because a prepared tree, declared in the header,
// holds some of them.
namespace parts {

// ---- cutting ---------------------------------------------------------------------------------------

struct Piece {
    std::string id;
    const char* type = TEXT_PIECE;
    std::string body;
    std::size_t text_bytes = 0;
    std::vector<std::size_t> children;
};

// A TEXT piece of `body` (taken out of it).
Piece text_piece(std::string& body) {
    Piece piece;
    files::Sha256Stream sha;
    sha.update(body);
    piece.id = sha.hex();
    piece.text_bytes = body.size();
    piece.body.swap(body);
    return piece;
}

// A piece of `type` over `text_bytes` of document text. Its digest covers `mark`, which no JSON text
// starts with, before the body: a JOIN or CHANGES piece never digests like a TEXT piece whose text
// happens to read like its body.
Piece marked_piece(const char* type, const char* mark, std::string body, std::size_t text_bytes) {
    Piece piece;
    piece.type = type;
    piece.body = std::move(body);
    files::Sha256Stream sha;
    sha.update(mark);
    sha.update(piece.body);
    piece.id = sha.hex();
    piece.text_bytes = text_bytes;
    return piece;
}

// A JOIN piece of `parts` (literal texts and the ids of the pieces between them).
Piece join_piece(const Json& parts, std::size_t text_bytes) {
    return marked_piece(JOIN_PIECE, "J", json_text::dumps(parts, json_text::Profile::compact), text_bytes);
}

class Cutter {
public:
    explicit Cutter(const std::unordered_map<const Json*, std::size_t>& cut) : cut_(cut) {}

    std::vector<Piece>& pieces() { return pieces_; }

    // Cuts the array or object `v` (one of those noted by measure) into a JOIN piece; its index.
    std::size_t cut(const Json& v, int depth) {
        Json parts = Json::array();
        std::string literal;
        std::vector<std::size_t> children;
        auto item = [&](const Json& value) {
            std::size_t index = 0;
            if (cut_.count(&value)) {
                index = cut(value, depth + 1);
            } else {
                std::string text;
                json_text::write(text, value);
                if (text.size() < INLINE_BYTES) {
                    literal += text;
                    return;
                }
                index = add_text(text);
            }
            parts.push_back(std::move(literal));
            literal.clear();
            parts.push_back(pieces_[index].id);
            children.push_back(index);
        };
        if (v.is_array()) {
            literal = "[";
            bool first = true;
            for (const auto& value : v) {
                if (!first) {
                    literal += ITEM_SEP;
                }
                first = false;
                item(value);
            }
            literal += "]";
        } else {
            literal = "{";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) {
                    literal += ITEM_SEP;
                }
                first = false;
                json_text::append_string(literal, it.key());
                literal += KEY_SEP;
                item(it.value());
            }
            literal += "}";
        }
        parts.push_back(std::move(literal));

        Piece piece = join_piece(parts, cut_.at(&v));
        piece.children = std::move(children);
        pieces_.push_back(std::move(piece));
        return pieces_.size() - 1;
    }

private:
    // Takes the text out of `text`.
    std::size_t add_text(std::string& text) {
        pieces_.push_back(text_piece(text));
        return pieces_.size() - 1;
    }

    const std::unordered_map<const Json*, std::size_t>& cut_;
    std::vector<Piece> pieces_;
};

// Writes the pieces under `root` that the database lacks. A stored JOIN piece has its pieces stored as
// well (they are written in the same transaction and pieces are never removed apart from their project),
// so what the database has already is not walked.
void insert_missing(db::Connection& c, const std::string& project_id, const std::vector<Piece>& pieces,
                    std::size_t root) {
    SQLite::Statement exists(c, "SELECT 1 FROM story_dossier_chunks WHERE id = ?");
    SQLite::Statement insert(c, "INSERT INTO story_dossier_chunks (id, project_id, chunk_type, body, "
                                "text_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    const UtcTime now = utcnow();
    std::unordered_set<std::string> seen;
    std::function<void(std::size_t)> visit = [&](std::size_t index) {
        const Piece& piece = pieces[index];
        if (!seen.insert(piece.id).second) {
            return;
        }
        exists.reset();
        exists.bind(1, piece.id);
        const bool stored = exists.executeStep();
        exists.reset();
        if (stored) {
            return;
        }
        for (std::size_t child : piece.children) {
            visit(child);
        }
        insert.reset();
        insert.clearBindings();
        db::bind_all(insert, piece.id, project_id, std::string(piece.type));
        insert.bindNoCopy(4, piece.body);
        insert.bind(5, static_cast<int64_t>(piece.text_bytes));
        db::bind_value(insert, 6, now);
        insert.exec();
    };
    visit(root);
}

// Where a stored document stands in a chain of changes: how many links and how many bytes of changes
// lie between it and the pieces the chain starts from. Nothing when the piece is missing.
struct Link {
    int depth = 0;
    std::size_t chain_bytes = 0;
};

// The links of the changes pieces last written or read. A piece's id is the digest of its body, so
// what an id tells holds in every database that has the piece.
class LinkCache {
public:
    // Never destroyed: a write still running as the process ends may use it; emptied at quit instead.
    static LinkCache& instance() { return background_work::lasting_cache<LinkCache>(); }
    std::optional<Link> find(const std::string& id) {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto found =
            std::find_if(links_.begin(), links_.end(), [&](const auto& entry) { return entry.first == id; });
        return found == links_.end() ? std::nullopt : std::optional<Link>(found->second);
    }
    void put(const std::string& id, Link link) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (links_.size() == KEPT) {
            links_.erase(links_.begin());
        }
        links_.emplace_back(id, link);
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        links_.clear();
    }

private:
    static constexpr std::size_t KEPT = 32;
    std::mutex lock_;
    std::vector<std::pair<std::string, Link>> links_;
};

// The link a changes piece's body tells, kept for the next store that follows it.
std::optional<Link> note_link(const std::string& id, const Json& body) {
    const Json depth = body.is_object() ? body.value("depth", Json()) : Json();
    const Json chain = body.is_object() ? body.value("chain_bytes", Json()) : Json();
    if (!depth.is_number_unsigned() || !chain.is_number_unsigned()) {
        return std::nullopt;
    }
    const Link link{static_cast<int>(std::min<std::uint64_t>(depth.get<std::uint64_t>(), MAX_CHANGE_CHAIN)),
                    static_cast<std::size_t>(chain.get<std::uint64_t>())};
    LinkCache::instance().put(id, link);
    return link;
}

std::optional<Link> link_of(db::Connection& c, const std::string& root_id) {
    // The body of a changes piece is only read when its link is not known already.
    SQLite::Statement type(c, "SELECT chunk_type FROM story_dossier_chunks WHERE id = ?");
    type.bind(1, root_id);
    if (!type.executeStep()) {
        return std::nullopt;
    }
    if (type.getColumn(0).getString() != CHANGES_PIECE) {
        return Link{};
    }
    if (auto known = LinkCache::instance().find(root_id)) {
        return known;
    }
    SQLite::Statement st(c, "SELECT body FROM story_dossier_chunks WHERE id = ?");
    st.bind(1, root_id);
    if (!st.executeStep()) {
        return std::nullopt;
    }
    return note_link(root_id, json_text::loads_or(st.getColumn(0).getString(), nullptr));
}

// The piece that stores `document` as its changes from `parent`, when they are small enough.
std::optional<Piece> changes_piece(db::Connection& c, const Ref& document, const Parent& parent,
                                   std::size_t text_bytes) {
    const std::optional<Link> link = link_of(c, parent.root_id);
    if (!link || link->depth >= MAX_CHANGE_CHAIN || link->chain_bytes >= text_bytes) {
        return std::nullopt;
    }
    // Larger changes than a quarter of the text are kept better in pieces, which share what is left.
    const Ref before = parent.tree ? Ref(parent.tree.get()) : Ref(parent.document.get());
    std::optional<Changes> changes =
        changes_between(before, document, std::min(text_bytes / 4, text_bytes - link->chain_bytes));
    if (!changes) {
        return std::nullopt;
    }
    const std::size_t bytes = changes->bytes;
    const Json body = {{"base", parent.root_id},
                       {"depth", link->depth + 1},
                       {"chain_bytes", link->chain_bytes + bytes},
                       {"changes", std::move(changes->list)}};
    std::string text;
    try {
        text = json_text::dumps(body, json_text::Profile::compact);
    } catch (const ValueError&) {
        return std::nullopt; // nested too deep once inside the change list
    }
    Piece piece = marked_piece(CHANGES_PIECE, "D", std::move(text), text_bytes);
    LinkCache::instance().put(piece.id,
                              Link{std::min(link->depth + 1, MAX_CHANGE_CHAIN), link->chain_bytes + bytes});
    return piece;
}

// Stores `document` as its changes from `parent` when they are small enough; the id of the piece.
std::optional<std::string> store_changes(db::Connection& c, const std::string& project_id,
                                         const Ref& document, const Parent& parent, std::size_t text_bytes) {
    std::optional<Piece> piece = changes_piece(c, document, parent, text_bytes);
    if (!piece) {
        return std::nullopt;
    }
    insert_missing(c, project_id, {*piece}, 0);
    return piece->id;
}

void append_piece(SQLite::Statement& st, const std::string& id, std::string& out, int depth) {
    if (depth > MAX_CUT_DEPTH + 1) {
        damaged();
    }
    st.reset();
    st.bind(1, id);
    if (!st.executeStep()) {
        st.reset();
        throw RuntimeError("档案版本内容缺失，无法读取。");
    }
    const std::string type = st.getColumn(0).getString();
    if (type == TEXT_PIECE) {
        const SQLite::Column body = st.getColumn(1);
        out.append(static_cast<const char*>(body.getBlob()), static_cast<std::size_t>(body.getBytes()));
        st.reset();
        return;
    }
    const std::string body = st.getColumn(1).getString();
    const auto text_bytes = static_cast<std::size_t>(std::max<int64_t>(0, st.getColumn(2).getInt64()));
    st.reset();
    if (type != JOIN_PIECE) {
        damaged();
    }
    if (depth == 0) {
        out.reserve(text_bytes);
    }
    const Json parts = json_text::loads_or(body, nullptr);
    if (!parts.is_array() || parts.size() % 2 == 0) {
        damaged();
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].is_string()) {
            damaged();
        }
        if (i % 2 == 0) {
            out += parts[i].get_ref<const std::string&>();
        } else {
            append_piece(st, parts[i].get_ref<const std::string&>(), out, depth + 1);
        }
    }
}

} // namespace parts

using namespace parts;

StoredContent store(db::Connection& c, const std::string& project_id, const Json& document,
                    const Parent* parent) {
    StoredContent stored;
    std::unordered_map<const Json*, std::size_t> cut;
    stored.text_bytes = measure(document, 0, &cut);
    if (stored.text_bytes <= WHOLE_BYTES || !cut.count(&document)) {
        stored.whole_text = json_text::dumps(document);
        return stored;
    }
    if (parent && (parent->document || parent->tree) && !parent->root_id.empty()) {
        stored.root_id = store_changes(c, project_id, Ref(&document), *parent, stored.text_bytes);
        if (stored.root_id) {
            return stored;
        }
    }
    Cutter cutter(cut);
    const std::size_t root = cutter.cut(document, 0);
    insert_missing(c, project_id, cutter.pieces(), root);
    stored.root_id = cutter.pieces()[root].id;
    return stored;
}

namespace {

// Follows the chain of changes pieces from `root_id` back to the piece it starts from, whose id it
// returns; `chain` receives the change lists from the newest back, `root_bytes` the root's stored length.
// The root's link is kept: the next store of the document follows it.
std::string follow_changes(SQLite::Statement& st, const std::string& root_id, std::vector<Json>& chain,
                           std::size_t& root_bytes) {
    std::string id = root_id;
    for (;;) {
        st.reset();
        st.bind(1, id);
        if (!st.executeStep()) {
            st.reset();
            throw RuntimeError("档案版本内容缺失，无法读取。");
        }
        if (chain.empty()) {
            root_bytes = static_cast<std::size_t>(std::max<int64_t>(0, st.getColumn(2).getInt64()));
        }
        if (st.getColumn(0).getString() != CHANGES_PIECE) {
            st.reset();
            return id;
        }
        Json body = json_text::loads_or(st.getColumn(1).getString(), nullptr);
        st.reset();
        if (!body.is_object() || !body.contains("base") || !body["base"].is_string() ||
            !body.contains("changes") || chain.size() >= static_cast<std::size_t>(MAX_CHANGE_CHAIN)) {
            damaged();
        }
        if (chain.empty()) {
            (void)note_link(id, body);
        }
        id = body["base"].get<std::string>();
        chain.push_back(std::move(body["changes"]));
    }
}

} // namespace

Document read_document(db::Connection& c, const std::string& root_id) {
    SQLite::Statement st(c, "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?");
    // The change lists from the newest back to the pieces the chain starts from.
    std::vector<Json> chain;
    Document document;
    const std::string id = follow_changes(st, root_id, chain, document.text_bytes);
    std::string text;
    append_piece(st, id, text, 0);
    document.content = json_text::loads(text);
    if (chain.empty()) {
        document.text_bytes = text.size();
        return document;
    }
    std::string().swap(text);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        apply_changes(document.content, *it);
    }
    return document;
}

std::string read_text(db::Connection& c, const std::string& root_id) {
    SQLite::Statement st(c, "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?");
    st.bind(1, root_id);
    const bool changes = st.executeStep() && st.getColumn(0).getString() == CHANGES_PIECE;
    st.reset();
    if (changes) {
        return json_text::dumps(read_document(c, root_id).content);
    }
    std::string out;
    append_piece(st, root_id, out, 0);
    return out;
}

std::string compact_sorted_digest(const Json& document) {
    files::Sha256Stream sha;
    std::string buffer;
    json_text::write(buffer, document, json_text::Profile::compact_sorted, [&](std::string& text) {
        sha.update(text);
        text.clear();
    });
    sha.update(buffer);
    return sha.hex();
}

// ---- trees ---------------------------------------------------------------------------------------

namespace {

// The change list of a stored revision as edits of the tree it changes.
std::vector<TreeEdit> edits_of(Json& changes) {
    if (!changes.is_array()) {
        damaged();
    }
    std::vector<TreeEdit> edits;
    edits.reserve(changes.size());
    for (Json& change : changes) {
        if (!change.is_array() || change.size() != 3 || !change[0].is_string() || !change[1].is_array()) {
            damaged();
        }
        const std::string& op = change[0].get_ref<const std::string&>();
        if (op == "s") {
            // Copied, not moved: a part whose first use failed is made again from the same edits.
            auto value = std::make_shared<const Json>(std::move(change[2]));
            edits.push_back(
                TreeEdit{std::move(change[1]), [value](const NodePtr&) { return Node::value(*value); }});
        } else if (op == "t") {
            if (!change[2].is_number_unsigned()) {
                damaged();
            }
            const auto keep = static_cast<std::size_t>(change[2].get<std::uint64_t>());
            edits.push_back(TreeEdit{std::move(change[1]), [keep](const NodePtr& node) {
                                         if (!node) {
                                             damaged();
                                         }
                                         NodePtr at = node->split();
                                         if (at->kind() != Node::Kind::array || keep > at->items().size()) {
                                             damaged();
                                         }
                                         Node::Items items(at->items().begin(),
                                                           at->items().begin() +
                                                               static_cast<std::ptrdiff_t>(keep));
                                         return Node::array(std::move(items));
                                     }});
        } else {
            damaged();
        }
    }
    return edits;
}

// ---- storing trees -------------------------------------------------------------------------------

class TreeCutter {
public:
    TreeCutter(std::vector<std::pair<NodePtr, std::string>>* noted) : noted_(noted) {}

    std::vector<Piece>& pieces() { return pieces_; }
    std::vector<std::vector<Piece>>& value_cuts() { return value_cuts_; }

    // The id of a piece that reads back as the node's text (made when no stored one is known).
    std::string piece_of(const NodePtr& node, int depth) {
        if (auto id = node->stored_id()) {
            return *id;
        }
        const std::size_t bytes = node->text_bytes();
        std::string id;
        if (node->kind() == Node::Kind::value) {
            const Json& value = node->json();
            std::unordered_map<const Json*, std::size_t> cut;
            measure(value, depth, &cut);
            if (cut.count(&value)) {
                Cutter cutter(cut);
                const std::size_t root = cutter.cut(value, depth);
                id = cutter.pieces()[root].id;
                value_cuts_.push_back(std::move(cutter.pieces()));
            } else {
                id = add_text(*node);
            }
        } else if (bytes <= CUT_BYTES || depth >= MAX_CUT_DEPTH) {
            id = add_text(*node);
        } else {
            id = add_join(*node, depth);
        }
        if (noted_) {
            noted_->emplace_back(node, id);
        }
        return id;
    }

private:
    std::string add_text(const Node& node) {
        std::string body;
        node.write_text(body);
        pieces_.push_back(text_piece(body));
        return pieces_.back().id;
    }

    std::string add_join(const Node& node, int depth) {
        Json parts = Json::array();
        std::string literal;
        auto item = [&](const NodePtr& child) {
            if (!child->stored_id() && child->text_bytes() < INLINE_BYTES) {
                child->write_text(literal);
                return;
            }
            const std::string id = piece_of(child, depth + 1);
            parts.push_back(std::move(literal));
            literal.clear();
            parts.push_back(id);
        };
        bool first = true;
        if (node.kind() == Node::Kind::object) {
            literal = "{";
            for (const auto& [key, child] : node.members()) {
                if (!first) {
                    literal += ITEM_SEP;
                }
                first = false;
                json_text::append_string(literal, key);
                literal += KEY_SEP;
                item(child);
            }
            literal += "}";
        } else {
            literal = "[";
            for (const NodePtr& child : node.items()) {
                if (!first) {
                    literal += ITEM_SEP;
                }
                first = false;
                item(child);
            }
            literal += "]";
        }
        parts.push_back(std::move(literal));
        pieces_.push_back(join_piece(parts, node.text_bytes()));
        return pieces_.back().id;
    }

    std::vector<std::pair<NodePtr, std::string>>* noted_;
    std::vector<Piece> pieces_;
    std::vector<std::vector<Piece>> value_cuts_;
};

// Writes each piece the database lacks (their pieces are written with them, in the same transaction).
void insert_each_missing(db::Connection& c, const std::string& project_id, const std::vector<Piece>& pieces) {
    SQLite::Statement exists(c, "SELECT 1 FROM story_dossier_chunks WHERE id = ?");
    SQLite::Statement insert(c, "INSERT INTO story_dossier_chunks (id, project_id, chunk_type, body, "
                                "text_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    const UtcTime now = utcnow();
    std::unordered_set<std::string> seen;
    for (const Piece& piece : pieces) {
        if (!seen.insert(piece.id).second) {
            continue;
        }
        exists.reset();
        exists.bind(1, piece.id);
        const bool stored = exists.executeStep();
        exists.reset();
        if (stored) {
            continue;
        }
        insert.reset();
        insert.clearBindings();
        db::bind_all(insert, piece.id, project_id, std::string(piece.type));
        insert.bindNoCopy(4, piece.body);
        insert.bind(5, static_cast<int64_t>(piece.text_bytes));
        db::bind_value(insert, 6, now);
        insert.exec();
    }
}

} // namespace

NodePtr read_tree(db::Connection& c, std::shared_ptr<const PieceSource> source, const std::string& root_id,
                  std::size_t* text_bytes) {
    const ReadScope scope(c, source->db_path);
    SQLite::Statement st(c, "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?");
    std::vector<Json> chain;
    std::size_t bytes = 0;
    const std::string id = follow_changes(st, root_id, chain, bytes);
    NodePtr tree = Node::piece(source, id);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto list = std::make_shared<const std::vector<TreeEdit>>(edits_of(*it));
        std::vector<const TreeEdit*> all;
        all.reserve(list->size());
        for (const TreeEdit& edit : *list) {
            all.push_back(&edit);
        }
        tree = apply_edits(tree, all, 0, &list);
    }
    if (text_bytes) {
        *text_bytes = bytes;
    }
    return tree;
}

struct PreparedTree::Pending {
    StoredContent stored;
    // A changes piece, or the pieces of a TreeCutter (with the pieces of values it cut).
    std::optional<Piece> changes;
    std::vector<Piece> pieces;
    std::vector<std::vector<Piece>> value_cuts;
    std::vector<std::pair<NodePtr, std::string>> noted;
};

PreparedTree::PreparedTree() = default;
PreparedTree::~PreparedTree() = default;
PreparedTree::PreparedTree(PreparedTree&&) noexcept = default;
PreparedTree& PreparedTree::operator=(PreparedTree&&) noexcept = default;

PreparedTree prepare_tree(db::Connection& c, const NodePtr& document, const Parent* parent) {
    PreparedTree prepared;
    prepared.pending_ = std::make_unique<PreparedTree::Pending>();
    PreparedTree::Pending& pending = *prepared.pending_;
    StoredContent& stored = pending.stored;
    stored.text_bytes = document->text_bytes();
    if (stored.text_bytes <= WHOLE_BYTES) {
        document->write_text(stored.whole_text);
        return prepared;
    }
    if (parent && (parent->document || parent->tree) && !parent->root_id.empty()) {
        pending.changes = changes_piece(c, Ref(document.get()), *parent, stored.text_bytes);
        if (pending.changes) {
            stored.root_id = pending.changes->id;
            return prepared;
        }
    }
    TreeCutter cutter(&pending.noted);
    stored.root_id = cutter.piece_of(document, 0);
    pending.pieces = std::move(cutter.pieces());
    pending.value_cuts = std::move(cutter.value_cuts());
    return prepared;
}

StoredContent write_tree(db::Connection& c, const std::string& project_id, PreparedTree&& prepared,
                         std::vector<std::pair<NodePtr, std::string>>* stored_ids) {
    PreparedTree::Pending& pending = *prepared.pending_;
    if (pending.changes) {
        insert_missing(c, project_id, {*pending.changes}, 0);
    } else if (pending.stored.root_id) {
        insert_each_missing(c, project_id, pending.pieces);
        for (const auto& pieces : pending.value_cuts) {
            insert_each_missing(c, project_id, pieces);
        }
        if (stored_ids) {
            stored_ids->insert(stored_ids->end(), pending.noted.begin(), pending.noted.end());
        }
    }
    return std::move(pending.stored);
}

StoredContent store_tree(db::Connection& c, const std::string& project_id, const NodePtr& document,
                         const Parent* parent, std::vector<std::pair<NodePtr, std::string>>* stored_ids) {
    return write_tree(c, project_id, prepare_tree(c, document, parent), stored_ids);
}

} // namespace zorvan::dossier_pieces
