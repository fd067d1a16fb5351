#pragma once

// A dossier document held in memory as a tree of immutable parts shared between the revisions that have
// them in common. The piece store (dossier_pieces.h) keeps such trees; the changes between two revisions
// (dossier_changes.h) are read off them.

#include "core/json.h"
#include "core/retried_once.h"
#include "db/session.h"
#include "services/project/dossier_text.h"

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

namespace zorvan::files {
class Sha256Stream;
}

namespace zorvan::dossier_pieces {

class Node;
class CanonicalSink;
using NodePtr = std::shared_ptr<const Node>;

// ---- documents as trees of shared parts -----------------------------------------------------------
// A large document is also held in memory as a tree of immutable parts shared between the revisions
// that have them in common: a new revision that changes a few parts is built by replacing those and
// their ancestors (copy on write), and stored and hashed by writing only what is new. A part is a
// value kept whole, an object or array of parts, or a stored piece that is read on first use (so that
// a reader that needs one episode of a workspace reads only that one). Parts never change once made;
// every one may be read from any thread.

// Where stored pieces that are read on first use come from.
struct PieceSource {
    std::filesystem::path db_path;
};

// While a scope lives, pieces of its database are read on this thread through its connection (inside
// the caller's transaction) instead of a connection of their own.
class ReadScope {
public:
    ReadScope(db::Connection& c, const std::filesystem::path& db_path);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    // The scope's piece reads, each prepared once on its connection.
    struct Statements;

private:
    db::Connection* previous_;
    std::filesystem::path previous_path_;
    std::unique_ptr<Statements> statements_;
    Statements* previous_statements_;
};

struct EditsOnUse;

class Node : public std::enable_shared_from_this<Node> {
    friend class Ref;
    friend struct EditsOnUse;

public:
    enum class Kind { value, object, array };
    using Members = std::vector<std::pair<std::string, NodePtr>>;
    using Items = std::vector<NodePtr>;

    static NodePtr value(Json v);
    static NodePtr object(Members members);
    static NodePtr array(Items items);
    // A stored piece (TEXT or JOIN) read when first used.
    static NodePtr piece(std::shared_ptr<const PieceSource> source, std::string id);

    // What the node is once read; a stored piece reads as a value (TEXT) or an object or array (JOIN).
    Kind kind() const;
    // A value node's value (an empty value for the others).
    const Json& json() const;
    const Members& members() const;
    const Items& items() const;
    // An object node's member, nullptr when missing (and for other nodes).
    NodePtr member(std::string_view key) const;
    // An object or array node for a value that holds an object or array (one level: its members or
    // items become value nodes); any other node as it is.
    NodePtr split() const;
    // The whole value, copied out of the tree.
    Json to_json() const;

    // Length of json_text::dumps of the value.
    std::size_t text_bytes() const;
    // Appends json_text::dumps of the value.
    void write_text(std::string& out) const;
    // Feeds the compact sorted text of the value (the content digest's text) to `sha`; a value node
    // keeps its text for the next digest.
    void hash_canonical(files::Sha256Stream& sha) const;

    // The id of a stored piece that reads back as this node's text, when one is known.
    std::optional<std::string> stored_id() const;
    void note_stored(const std::string& id) const;
    // Tells the length of the node's text where it is known from elsewhere, so that measuring a part whose
    // stored changes are applied on first use does not read it; ignored once the length is known.
    void note_text_bytes(std::size_t bytes) const;
    // The length of the node's text when it has been measured or told already.
    std::optional<std::size_t> known_text_bytes() const;

    // Marks an owner may set on a node: facts about its content (which never changes), such as "an
    // episode refresh leaves it as it is".
    bool marked(unsigned mark) const { return (marks_.load(std::memory_order_acquire) & mark) != 0; }
    void mark(unsigned mark) const { marks_.fetch_or(mark, std::memory_order_acq_rel); }
    // What a reader works out from the node's content (which never changes): made by `make` when first
    // asked for and kept with the node, so that parts an edit leaves as they are are not read again by
    // the next one. A node keeps one kind of such thing (asking for another is a logic error).
    template <class T, class Make> const T& derived(Make&& make) const;

    Node() = default;

    // The two nodes have the same compact sorted text (the same content digest); compares only the parts
    // they do not share.
    static bool same_digest_text(const Node& a, const Node& b);

private:
    const Node& self() const;
    void load() const;
    // A value node's value: its own, or the part of another value node's value that it looks at.
    const Json& own_value() const { return viewed_ ? *static_cast<const Json*>(held_.get()) : value_; }
    // A value node for `part`, a part of the value of `owner` (a value node), without copying it.
    static NodePtr view(const Node& owner, const Json& part);
    void hash_into(CanonicalSink& sink) const;
    // A value node's compact sorted text, kept once made.
    const std::string& canonical_text() const;
    // An object's members in the digest's order, each with the text before its value.
    const std::vector<std::pair<std::string, const Node*>>& sorted_members() const;

    Kind kind_ = Kind::value;
    // Read on first use: a stored piece, or (`edited_`) a part with changes applied on first use.
    bool stored_piece_ = false;
    bool edited_ = false;
    // A value that is a part of another value node's value, which `held_` points to and keeps alive: a
    // value split into its members shares their values instead of copying them.
    bool viewed_ = false;
    Json value_;
    Members members_;
    Items items_;
    // A stored piece's PieceSource, or the value a viewed value looks at.
    std::shared_ptr<const void> held_;
    // An edited part's changes until they are applied.
    mutable std::shared_ptr<const EditsOnUse> edits_;

    mutable RetriedOnce loaded_once_;
    mutable NodePtr loaded_;
    mutable std::atomic<const Node*> loaded_at_{nullptr};
    // An object's members in the digest's order, each with the text before its value.
    mutable std::once_flag sorted_once_;
    mutable std::vector<std::pair<std::string, const Node*>> sorted_;
    // 0 until known (no text is empty); measuring twice at once gives the same length.
    mutable std::atomic<std::size_t> text_bytes_{0};
    mutable std::once_flag canonical_once_;
    mutable std::string canonical_;
    mutable std::mutex id_lock_;
    mutable std::string stored_id_;
    mutable std::atomic<unsigned> marks_{0};
    // What derived() made, once made (under id_lock_).
    mutable std::atomic<const void*> derived_{nullptr};
    mutable std::shared_ptr<const void> derived_held_;
    mutable const std::type_info* derived_type_ = nullptr;
};

template <class T, class Make> const T& Node::derived(Make&& make) const {
    const void* kept = derived_.load(std::memory_order_acquire);
    if (kept == nullptr) {
        auto made = std::make_shared<const T>(std::forward<Make>(make)());
        const std::lock_guard lock(id_lock_);
        if (derived_.load(std::memory_order_relaxed) == nullptr) {
            derived_type_ = &typeid(T);
            derived_held_ = made;
            derived_.store(made.get(), std::memory_order_release);
        }
        kept = derived_.load(std::memory_order_relaxed);
    }
    if (*derived_type_ != typeid(T)) {
        throw std::logic_error("a part keeps another kind of derived value");
    }
    return *static_cast<const T*>(kept);
}

// A read-only look at a part of a tree: an object or array node, or a JSON value inside a value node.
// Valid while the tree it looks into lives.
class Ref {
public:
    Ref() = default;
    explicit Ref(const Node* node);
    explicit Ref(const Json* json) : json_(json) {}

    bool exists() const { return node_ || json_; }
    bool is_object() const;
    bool is_array() const;
    // The value, for a look into a value (nullptr for an object or array node).
    const Json* json() const { return json_; }
    // The object or array node looked at (nullptr for a look into a value).
    const Node* node() const { return node_; }
    // The node the look was made from, value nodes included (nullptr for a part inside a value).
    const Node* owner() const { return owner_; }
    std::size_t size() const;
    // A member (a missing one does not exist) and an item.
    Ref operator[](std::string_view key) const;
    Ref at(std::size_t index) const;
    // Calls fn(key, member) in order / fn(item) in order.
    void for_each_member(const std::function<void(const std::string&, Ref)>& fn) const;
    void for_each_item(const std::function<void(Ref)>& fn) const;
    Json to_json() const;

private:
    const Node* node_ = nullptr;
    const Json* json_ = nullptr;
    const Node* owner_ = nullptr;
};

// The two values are written as the same text (member order, number types and float signs count).
bool same_text(const Json& a, const Json& b);

// A tree for a parsed document: objects and arrays whose text is longer than CUT_BYTES become nodes
// (less than MAX_CUT_DEPTH levels deep), the rest value nodes.
NodePtr make_tree(const Json& document);

// One change of a tree: the node at `path` (member names and item numbers; a value on the way is split)
// replaced by what `replace` makes of it (given nullptr when the path names a member or item one past
// the end, which is then added).
struct TreeEdit {
    Json path;
    std::function<NodePtr(const NodePtr&)> replace;
};
NodePtr edit_tree(const NodePtr& root, std::vector<TreeEdit> edits);

// SHA-256 (lower-case hex) of the compact sorted text of the tree's document: the content digest.
std::string tree_digest(const NodePtr& document);
// The two trees' documents have the same content digest (their compact sorted texts are equal); reads
// only the parts the trees do not share.
bool same_digest_text(const NodePtr& a, const NodePtr& b);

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

// Applies edits to `node` whose paths are longer than `depth` below it; `on_use`, when given, is the list
// the edits belong to: the edits of a part read on first use then wait for that use.
NodePtr apply_edits(const NodePtr& node, const std::vector<const TreeEdit*>& edits, std::size_t depth,
                    const EditsOnUse::List* on_use = nullptr);

} // namespace zorvan::dossier_pieces
