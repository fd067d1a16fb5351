#include "services/project/dossier_node.h"

#include "services/project/dossier_text.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "db/mapping.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The document tree: parts read from the piece store on first use, written out as the document's text
// and hashed as its digest text without ever being one JSON value in memory.

namespace zorvan::dossier_pieces {

using namespace parts;

namespace {

// These three are set and restored together by ReadScope. Being per thread, they are not seen by
// another thread that loads a piece while the scope is open: it gets a connection of its own.
thread_local db::Connection* scope_connection = nullptr;
thread_local std::filesystem::path scope_db_path;
thread_local ReadScope::Statements* scope_statements = nullptr;

// read_piece_node takes its columns by position, 0 for the type and 1 for the body, so the order
// here must stay in step with it.
constexpr const char* READ_PIECE_SQL =
    "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?";
constexpr const char* PIECE_LENGTH_SQL = "SELECT text_bytes FROM story_dossier_chunks WHERE id = ?";

// json() returns a reference, so the null it gives for a node without a value needs static
// storage; the two empty containers below are there for the same reason.
const Json& null_json() {
    static const Json none;
    return none;
}

const Node::Members& no_members() {
    static const Node::Members none;
    return none;
}

const Node::Items& no_items() {
    static const Node::Items none;
    return none;
}

// Runs fn(connection) on the reading scope's connection for `db_path`, else on one of its own.
template <class F> auto with_connection(const std::filesystem::path& db_path, F&& fn) {
    // The paths are compared as written, not as files: another spelling of the same path misses
    // the scope and opens a connection.
    if (scope_connection && scope_db_path == db_path) {
        return fn(*scope_connection);
    }
    return db::make_session_factory(db_path).read([&](db::Connection& c) { return fn(c); });
}

} // namespace

// A whole tree is thousands of pieces: a scope prepares each of its reads once rather than per piece.
struct ReadScope::Statements {
    // Both stay empty until with_statement first needs them, so a scope that reads nothing
    // prepares nothing.
    std::unique_ptr<SQLite::Statement> read_piece;
    std::unique_ptr<SQLite::Statement> piece_length;
};

namespace {

// Runs fn(statement) on `sql` prepared on `c`: the reading scope's statement, kept for it and reset
// afterwards, when `c` is the scope's connection; else one of its own.
template <class F>
auto with_statement(db::Connection& c, std::unique_ptr<SQLite::Statement> ReadScope::Statements::*kept,
                    const char* sql, F&& fn) {
    // A prepared statement belongs to the connection that prepared it, so the scope's statements
    // may serve only when `c` is that very connection object; hence the comparison by address.
    if (scope_statements == nullptr || scope_connection != &c) {
        SQLite::Statement st(c, sql);
        return fn(st);
    }
    std::unique_ptr<SQLite::Statement>& st = scope_statements->*kept;
    if (!st) {
        st = std::make_unique<SQLite::Statement>(c, sql);
    }
    // The guard also runs when fn throws. A statement left in mid-step would refuse new bindings
    // and keep its read transaction open. As the statement is shared, fn must not start another
    // read with the same one before it returns.
    struct Reset {
        SQLite::Statement& st;
        ~Reset() {
            try {
                st.reset();
                st.clearBindings();
            } catch (const std::exception&) {
                // Reset again (and its error told) on next use.
            }
        }
    } reset{*st};
    // The result is built before the guard resets the statement, so fn has to return copies of the
    // columns, not views into the row.
    return fn(*st);
}

// A JOIN piece's text with its pieces left out: each stands as a string no stored text can hold (a
// control character and a number used once per process), so that the small members around them parse.
// Never destroyed: a digest still being made at exit reads pieces after the static destructors have run.
const std::string& marker_prefix() {
    // Made once, under the lock the language puts around a local static. The prefix ends in ':' so
    // that the number of the piece can follow directly.
    static const std::string* prefix = [] {
        std::string p = "\x01zorvan-piece:";
        p += files::sha256_hex(std::to_string(reinterpret_cast<std::uintptr_t>(&p)) +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))
                 .substr(0, 16);
        return new std::string(p + ":");
    }();
    return *prefix;
}

// Gives the piece number only when digits make up the whole rest of the string: the prefix
// followed by "7" gives 7, followed by "7x" gives nothing because parsing stops before the end,
// and the bare prefix fails the size check.
std::optional<std::size_t> marker_index(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    const std::string& prefix = marker_prefix();
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    std::size_t index = 0;
    const auto* first = text.data() + prefix.size();
    const auto* last = text.data() + text.size();
    const auto res = std::from_chars(first, last, index);
    if (res.ec != std::errc() || res.ptr != last) {
        return std::nullopt;
    }
    return index;
}

// The node stored as piece `id`: a TEXT piece as a value, a JOIN piece as an object or array whose
// pieces are read on first use.
NodePtr read_piece_node(db::Connection& c, const std::shared_ptr<const PieceSource>& source,
                        const std::string& id) {
    // The row is copied into strings and the statement is released before anything is parsed, so
    // the later read of a child piece can use the same statement.
    const auto [type, body] =
        with_statement(c, &ReadScope::Statements::read_piece, READ_PIECE_SQL, [&](SQLite::Statement& st) {
            st.bind(1, id);
            if (!st.executeStep()) {
                throw RuntimeError("档案版本内容缺失，无法读取。");
            }
            return std::pair<std::string, std::string>(st.getColumn(0).getString(),
                                                       st.getColumn(1).getString());
        });
    if (type == TEXT_PIECE) {
        NodePtr node = Node::value(json_text::loads_or(body, nullptr));
        // A failed parse and a stored null both come back as null here; the body's text tells them
        // apart, so just the exact text "null" passes as a null value.
        if (node->json().is_null() && body != "null") {
            damaged();
        }
        // The node's content is what the store holds under this id, so stored_id() can give it
        // without the node being written again.
        node->note_stored(id);
        return node;
    }
    if (type != JOIN_PIECE) {
        damaged();
    }
    const Json parts = json_text::loads_or(body, nullptr);
    // A JOIN body alternates text and piece ids and both starts and ends with text, so its length
    // is odd. With T for text and P for an id, T P T P T has five entries. An empty array, with 0
    // entries, is rejected by the same test.
    if (!parts.is_array() || parts.size() % 2 == 0) {
        damaged();
    }
    std::string skeleton;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].is_string()) {
            damaged();
        }
        if (i % 2 == 0) {
            skeleton += parts[i].get_ref<const std::string&>();
        } else {
            // The marker carries the number of ids gathered so far, taken before its own id is
            // added, which makes it that id's index: the first piece gets 0, the second 1.
            json_text::append_string(skeleton, marker_prefix() + std::to_string(ids.size()));
            ids.push_back(parts[i].get<std::string>());
        }
    }
    // A skeleton that does not parse becomes null, which is neither object nor array and ends as
    // damage below.
    Json container = json_text::loads_or(skeleton, nullptr);
    std::size_t found = 0;
    // Turns one direct child into a node: a marker becomes a piece that is not read yet, anything
    // else is moved out of the container, which is not used again afterwards.
    auto child = [&](Json& value) -> NodePtr {
        if (const auto index = marker_index(value)) {
            if (*index >= ids.size()) {
                damaged();
            }
            ++found;
            return Node::piece(source, ids[*index]);
        }
        return Node::value(std::move(value));
    };
    NodePtr node;
    if (container.is_object()) {
        Node::Members members;
        members.reserve(container.size());
        for (auto it = container.begin(); it != container.end(); ++it) {
            members.emplace_back(it.key(), child(it.value()));
        }
        node = Node::object(std::move(members));
    } else if (container.is_array()) {
        Node::Items items;
        items.reserve(container.size());
        for (auto& item : container) {
            items.push_back(child(item));
        }
        node = Node::array(std::move(items));
    } else {
        damaged();
    }
    // Only direct children are checked for markers. One that landed deeper, or in a member name,
    // would stay behind as plain text; the count catches it. With two ids and one marker inside a
    // nested list, found is 1 and the piece is refused.
    if (found != ids.size()) {
        damaged();
    }
    node->note_stored(id);
    return node;
}

// Reads just the length column, so a piece can be measured without its body being fetched or
// parsed.
std::size_t piece_text_bytes(db::Connection& c, const std::string& id) {
    return with_statement(
        c, &ReadScope::Statements::piece_length, PIECE_LENGTH_SQL, [&](SQLite::Statement& st) {
            st.bind(1, id);
            if (!st.executeStep()) {
                throw RuntimeError("档案版本内容缺失，无法读取。");
            }
            // A negative length is raised to 0 before the cast, which would turn -1 into a huge
            // unsigned number. A 0 then counts as "not known" in text_bytes_.
            return static_cast<std::size_t>(std::max<int64_t>(0, st.getColumn(0).getInt64()));
        });
}

} // namespace

// Remembers what was set before, so scopes can nest. The connection is kept as a bare pointer and
// has to outlive the scope, and scopes on a thread have to end in the reverse order of their
// start.
ReadScope::ReadScope(db::Connection& c, const std::filesystem::path& db_path)
    : previous_(scope_connection), previous_path_(scope_db_path), statements_(std::make_unique<Statements>()),
      previous_statements_(scope_statements) {
    scope_connection = &c;
    scope_db_path = db_path;
    scope_statements = statements_.get();
}

// Must run on the thread that opened the scope, since it restores that thread's variables. They
// are put back before the members, the prepared statements among them, are destroyed, so
// scope_statements never points at freed ones.
ReadScope::~ReadScope() {
    scope_connection = previous_;
    scope_db_path = std::move(previous_path_);
    scope_statements = previous_statements_;
}

NodePtr Node::value(Json v) {
    auto node = std::make_shared<Node>();
    node->kind_ = Kind::value;
    node->value_ = std::move(v);
    return node;
}

NodePtr Node::object(Members members) {
    auto node = std::make_shared<Node>();
    node->kind_ = Kind::object;
    node->members_ = std::move(members);
    return node;
}

NodePtr Node::array(Items items) {
    auto node = std::make_shared<Node>();
    node->kind_ = Kind::array;
    node->items_ = std::move(items);
    return node;
}

// Makes a node that looks at a part of another node's value without copying it. The owner must
// already be held by a shared_ptr, as shared_from_this() needs one.
NodePtr Node::view(const Node& owner, const Json& part) {
    auto node = std::make_shared<Node>();
    node->kind_ = Kind::value;
    node->viewed_ = true;
    // The part lives as long as the value it is a part of: its owner's, or the one the owner looks at.
    node->held_ = std::shared_ptr<const void>(owner.viewed_ ? owner.held_ : owner.shared_from_this(), &part);
    return node;
}

// Reads nothing. kind_ has no meaning on such a node, so code that needs the kind goes through
// self(). held_ carries the source here, whereas in a view it points at the viewed JSON.
NodePtr Node::piece(std::shared_ptr<const PieceSource> source, std::string id) {
    auto node = std::make_shared<Node>();
    node->stored_piece_ = true;
    node->held_ = std::move(source);
    node->stored_id_ = std::move(id);
    return node;
}

// Fills loaded_ once, however many threads ask. An edited node gets its part by running the
// waiting edits, a plain piece by reading the store; edited_ stays true afterwards, even though
// the edits are gone.
void Node::load() const {
    if (loaded_at_.load(std::memory_order_acquire)) {
        return;
    }
    loaded_once_.call([this] {
        if (edited_) {
            loaded_ = edits_->apply();
            // The part as it was and the edits' list are needed no more (once every part is used).
            edits_.reset();
        } else {
            auto source = std::static_pointer_cast<const PieceSource>(held_);
            loaded_ = with_connection(
                source->db_path, [&](db::Connection& c) { return read_piece_node(c, source, stored_id_); });
        }
        // Published last, with release order: a thread that sees the pointer through the acquire
        // loads also sees the finished node behind it.
        loaded_at_.store(loaded_.get(), std::memory_order_release);
    });
}

// Gives the node that really holds the content, reading the store if need be. One step is enough,
// because both ways of loading return a value, object or array node and not another piece. The
// reference lasts as long as this node does.
const Node& Node::self() const {
    if (!stored_piece_) {
        return *this;
    }
    if (const Node* loaded = loaded_at_.load(std::memory_order_acquire)) {
        return *loaded;
    }
    load();
    return *loaded_;
}

Node::Kind Node::kind() const {
    return self().kind_;
}

// An object or array node gives null here, just as a value node holding null does; kind() tells
// the two apart.
const Json& Node::json() const {
    const Node& n = self();
    return n.kind_ == Kind::value ? n.own_value() : null_json();
}

// Goes by the node's kind, not by the JSON inside: a value node holding {"a": 1} has no members
// here until split() opens it. items() works the same way for lists.
const Node::Members& Node::members() const {
    const Node& n = self();
    return n.kind_ == Kind::object ? n.members_ : no_members();
}

const Node::Items& Node::items() const {
    const Node& n = self();
    return n.kind_ == Kind::array ? n.items_ : no_items();
}

// Returns null for a missing name and also for a node that is not kept as an object, so a value
// holding an object needs split() first. The search is linear.
NodePtr Node::member(std::string_view key) const {
    for (const auto& [name, child] : members()) {
        if (name == key) {
            return child;
        }
    }
    return nullptr;
}

// Opens one level: a value holding an object or list becomes a node with a child for each part.
// Scalars and nodes already in parts come back as they are.
NodePtr Node::split() const {
    if (stored_piece_) {
        // Splits the loaded node and carries over what is known of this one. When the loaded node
        // is already in parts, split() returns that same node, and the notes go onto it.
        load();
        NodePtr out = loaded_->split();
        out->mark(marks_.load(std::memory_order_acquire));
        if (auto bytes = known_text_bytes()) {
            out->note_text_bytes(*bytes);
        }
        return out;
    }
    const Json& whole = own_value();
    if (kind_ != Kind::value || !whole.is_structured()) {
        return shared_from_this();
    }
    NodePtr out;
    if (whole.is_object()) {
        Members members;
        members.reserve(whole.size());
        for (auto it = whole.begin(); it != whole.end(); ++it) {
            // Each child is a view into this node's value, so nothing is copied and each child
            // keeps the value alive after the node itself is let go.
            members.emplace_back(it.key(), view(*this, it.value()));
        }
        out = object(std::move(members));
    } else {
        Items items;
        items.reserve(whole.size());
        for (const auto& item : whole) {
            items.push_back(view(*this, item));
        }
        out = array(std::move(items));
    }
    // The same text: what is known of this one holds for the other.
    if (auto id = stored_id()) {
        out->note_stored(*id);
    }
    if (auto bytes = known_text_bytes()) {
        out->note_text_bytes(*bytes);
    }
    out->marks_.store(marks_.load(std::memory_order_acquire), std::memory_order_release);
    return out;
}

// Builds the whole part in memory and on the way loads each piece below it that is not loaded yet.
Json Node::to_json() const {
    const Node& n = self();
    switch (n.kind_) {
    case Kind::object: {
        // A node's member names are unique: each is added without looking for it first.
        Json out = Json::object();
        // The cast reaches the plain sequence beneath the ordered object, whose own insert would
        // search for the name each time. Nothing here would catch a name given twice.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(n.members_.size());
        for (const auto& [key, child] : n.members_) {
            members.emplace_back(key, child->to_json());
        }
        return out;
    }
    case Kind::array: {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(n.items_.size());
        for (const NodePtr& child : n.items_) {
            out.push_back(child->to_json());
        }
        return out;
    }
    default:
        return n.own_value();
    }
}

// Length of the text write_text would produce. 0 stands for "not known", which no real text can
// clash with, as the shortest JSON text has one byte.
std::size_t Node::text_bytes() const {
    if (const std::size_t known = text_bytes_.load(std::memory_order_acquire)) {
        return known;
    }
    std::size_t n = 0;
    if (stored_piece_) {
        // An edited part has no row in the store to take a length from, so its edits must be
        // applied first.
        if (edited_) {
            load();
        }
        // A piece already loaded is measured in memory; otherwise its stored length is enough and
        // the piece stays unread.
        const Node* loaded = loaded_at_.load(std::memory_order_acquire);
        n = loaded ? loaded->text_bytes()
                   : with_connection(static_cast<const PieceSource*>(held_.get())->db_path,
                                     [&](db::Connection& c) { return piece_text_bytes(c, stored_id_); });
    } else if (kind_ == Kind::value) {
        n = measure(own_value(), 0, nullptr);
    } else if (const std::size_t count = kind_ == Kind::object ? members_.size() : items_.size();
               count == 0) {
        n = 2;
    } else {
        // Two brackets, a separator between neighbours, then the parts: a list of three items of
        // 4, 5 and 6 bytes gives 2 + two separators + 15. A node fills either members_ or items_,
        // so one of the two loops runs over nothing.
        n = 2 + ITEM_SEP.size() * (count - 1);
        for (const auto& [key, child] : members_) {
            n += string_bytes(key) + KEY_SEP.size() + child->text_bytes();
        }
        for (const NodePtr& child : items_) {
            n += child->text_bytes();
        }
    }
    note_text_bytes(n);
    // Reads the field back instead of returning n: if another thread noted a length first, that
    // one stands and both callers get the same answer.
    return text_bytes_.load(std::memory_order_acquire);
}

// The first length noted stays and later ones are dropped. Noting 0 changes nothing.
void Node::note_text_bytes(std::size_t bytes) const {
    std::size_t unknown = 0;
    text_bytes_.compare_exchange_strong(unknown, bytes, std::memory_order_acq_rel);
}

std::optional<std::size_t> Node::known_text_bytes() const {
    const std::size_t known = text_bytes_.load(std::memory_order_acquire);
    return known == 0 ? std::nullopt : std::optional<std::size_t>(known);
}

// Writes members in their stored order. text_bytes() counts the same brackets, ITEM_SEP and
// KEY_SEP, so a change to the form written here has to be made there too.
void Node::write_text(std::string& out) const {
    const Node& n = self();
    if (n.kind_ == Kind::value) {
        json_text::write(out, n.own_value());
        return;
    }
    if (n.kind_ == Kind::object) {
        if (n.members_.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, child] : n.members_) {
            if (!first) {
                out += ITEM_SEP;
            }
            first = false;
            json_text::append_string(out, key);
            out += KEY_SEP;
            child->write_text(out);
        }
        out.push_back('}');
        return;
    }
    if (n.items_.empty()) {
        out += "[]";
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const NodePtr& child : n.items_) {
        if (!first) {
            out += ITEM_SEP;
        }
        first = false;
        child->write_text(out);
    }
    out.push_back(']');
}

// The digest's text goes to SHA-256 in blocks: most of it comes as short member names and separators,
// which one by one would cost the hash more than their bytes.
class CanonicalSink {
public:
    explicit CanonicalSink(files::Sha256Stream& sha) : sha_(sha) { buffer_.reserve(BUFFER_BYTES); }
    // The last bytes reach the hash here. hash_canonical relies on it: the hash is complete once
    // its sink has gone out of scope.
    ~CanonicalSink() { flush(); }
    CanonicalSink(const CanonicalSink&) = delete;
    CanonicalSink& operator=(const CanonicalSink&) = delete;

    void add(std::string_view text) {
        if (text.size() >= DIRECT_BYTES) {
            // What is buffered comes earlier in the text, so it has to be hashed before the long
            // piece that skips the buffer.
            flush();
            sha_.update(text);
            return;
        }
        // With 60,000 bytes buffered, 6,000 more would pass the 65,536 limit, so the buffer is
        // emptied first. It never grows beyond the size reserved at the start.
        if (buffer_.size() + text.size() > BUFFER_BYTES) {
            flush();
        }
        buffer_.append(text);
    }
    void add(char c) {
        if (buffer_.size() == BUFFER_BYTES) {
            flush();
        }
        buffer_.push_back(c);
    }
    void flush() {
        if (!buffer_.empty()) {
            sha_.update(buffer_);
            buffer_.clear();
        }
    }

private:
    // DIRECT_BYTES has to stay no larger than BUFFER_BYTES: a text short enough to be buffered
    // must fit into a buffer just emptied.
    static constexpr std::size_t BUFFER_BYTES = 64u << 10;
    static constexpr std::size_t DIRECT_BYTES = 8u << 10;
    files::Sha256Stream& sha_;
    std::string buffer_;
};

void Node::hash_canonical(files::Sha256Stream& sha) const {
    CanonicalSink sink(sha);
    hash_into(sink);
}

// Sends compact text with sorted names: {"b": 1, "a": [2]} is hashed as {"a":[2],"b":1}. The
// punctuation added here must match what compact_sorted gives for a value node, or one document
// cut in two ways would get two digests.
void Node::hash_into(CanonicalSink& sink) const {
    const Node& n = self();
    if (n.kind_ == Kind::value) {
        sink.add(n.canonical_text());
        return;
    }
    if (n.kind_ == Kind::array) {
        sink.add('[');
        bool first = true;
        for (const NodePtr& child : n.items_) {
            if (!first) {
                sink.add(',');
            }
            first = false;
            child->hash_into(sink);
        }
        sink.add(']');
        return;
    }
    // The opening brace is part of the first member's text, so an object without members needs its
    // braces written separately.
    const auto& sorted = n.sorted_members();
    if (sorted.empty()) {
        sink.add(std::string_view("{}"));
        return;
    }
    for (const auto& [text, child] : sorted) {
        sink.add(text);
        child->hash_into(sink);
    }
    sink.add('}');
}

// Made on first use and kept as long as the node, so comparing and hashing the same value again
// costs no new dump. It holds good only while the value stays unchanged.
const std::string& Node::canonical_text() const {
    std::call_once(canonical_once_, [this] {
        canonical_ = json_text::dumps(own_value(), json_text::Profile::compact_sorted);
    });
    return canonical_;
}

// Prepares each name with the punctuation before and after it: members b and a give {"a": and then
// ,"b":. The child pointers are bare and stay valid because members_ owns the children for as long
// as this node lives.
const std::vector<std::pair<std::string, const Node*>>& Node::sorted_members() const {
    std::call_once(sorted_once_, [this] {
        std::vector<const std::pair<std::string, NodePtr>*> sorted;
        sorted.reserve(members_.size());
        for (const auto& member : members_) {
            sorted.push_back(&member);
        }
        // UTF-8 byte order is code point order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
        sorted_.reserve(sorted.size());
        for (const auto* member : sorted) {
            std::string text = sorted_.empty() ? "{" : ",";
            json_text::append_string(text, member->first);
            text.push_back(':');
            sorted_.emplace_back(std::move(text), member->second.get());
        }
    });
    return sorted_;
}

bool Node::same_digest_text(const Node& a, const Node& b) {
    // Parts shared by both trees end here, before self() could read a piece from the store. After
    // an edit that is the case for the parts the edit did not touch.
    if (&a == &b) {
        return true;
    }
    const Node& x = a.self();
    const Node& y = b.self();
    if (&x == &y) {
        return true;
    }
    if (x.kind_ != y.kind_) {
        // Cut differently (a value holding what the other keeps as parts): only their texts compare.
        files::Sha256Stream first;
        files::Sha256Stream second;
        // Each call flushes its sink before it returns, so both hashes are complete when their hex
        // forms are compared.
        x.hash_canonical(first);
        y.hash_canonical(second);
        return first.hex() == second.hex();
    }
    if (x.kind_ == Kind::value) {
        return x.canonical_text() == y.canonical_text();
    }
    if (x.kind_ == Kind::array) {
        if (x.items_.size() != y.items_.size()) {
            return false;
        }
        // Items are compared node by node, so a difference in how they are cut costs a full hash
        // just for the item concerned.
        for (std::size_t i = 0; i < x.items_.size(); ++i) {
            if (!same_digest_text(*x.items_[i], *y.items_[i])) {
                return false;
            }
        }
        return true;
    }
    // Sorted lists make the stored member order irrelevant: {"a": 1, "b": 2} equals {"b": 2, "a":
    // 1}. The name texts include their punctuation, which is the same at equal positions.
    const auto& left = x.sorted_members();
    const auto& right = y.sorted_members();
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].first != right[i].first || !same_digest_text(*left[i].second, *right[i].second)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Node::stored_id() const {
    // The id of a plain piece is set when it is made and not changed after, so it needs no lock.
    // Other nodes, edited ones included, may be given an id later by note_stored().
    if (stored_piece_ && !edited_) {
        return stored_id_;
    }
    std::lock_guard<std::mutex> guard(id_lock_);
    if (stored_id_.empty()) {
        return std::nullopt;
    }
    return stored_id_;
}

void Node::note_stored(const std::string& id) const {
    // Leaves a plain piece's id alone; stored_id() reads it without the lock and depends on that.
    if (stored_piece_ && !edited_) {
        return;
    }
    std::lock_guard<std::mutex> guard(id_lock_);
    stored_id_ = id;
}

// Points either at a JSON value or at a node kept in parts, so the other methods need not care how
// the document is cut. A null node gives an empty Ref. Making one loads the piece. It holds bare
// pointers, so the tree has to outlive it.
Ref::Ref(const Node* node) {
    if (!node) {
        return;
    }
    owner_ = node;
    const Node& n = node->self();
    if (n.kind_ == Node::Kind::value) {
        json_ = &n.own_value();
    } else {
        node_ = &n;
    }
}

bool Ref::is_object() const {
    return node_ ? node_->kind_ == Node::Kind::object : json_ && json_->is_object();
}

bool Ref::is_array() const {
    return node_ ? node_->kind_ == Node::Kind::array : json_ && json_->is_array();
}

std::size_t Ref::size() const {
    if (node_) {
        return node_->kind_ == Node::Kind::object ? node_->members_.size() : node_->items_.size();
    }
    // The library's size() is 1 for a number or string; the check makes it 0 for scalars, as for
    // an empty Ref.
    return json_ && json_->is_structured() ? json_->size() : 0;
}

// A missing name, or a target that is not an object, gives an empty Ref, so lookups can be
// chained: ref["a"]["b"] is simply empty when "a" is not there.
Ref Ref::operator[](std::string_view key) const {
    if (node_ && node_->kind_ == Node::Kind::object) {
        for (const auto& [name, child] : node_->members_) {
            if (name == key) {
                return Ref(child.get());
            }
        }
        return Ref();
    }
    if (json_ && json_->is_object()) {
        const auto it = json_->find(key);
        return it == json_->end() ? Ref() : Ref(&*it);
    }
    return Ref();
}

// An index past the end gives an empty Ref, and so does anything that is not a list.
Ref Ref::at(std::size_t index) const {
    if (node_ && node_->kind_ == Node::Kind::array) {
        return index < node_->items_.size() ? Ref(node_->items_[index].get()) : Ref();
    }
    if (json_ && json_->is_array() && index < json_->size()) {
        return Ref(&(*json_)[index]);
    }
    return Ref();
}

// Goes in stored order. Each child's Ref is made just before its call, so pieces are loaded one at
// a time as the walk reaches them.
void Ref::for_each_member(const std::function<void(const std::string&, Ref)>& fn) const {
    if (node_ && node_->kind_ == Node::Kind::object) {
        for (const auto& [name, child] : node_->members_) {
            fn(name, Ref(child.get()));
        }
    } else if (json_ && json_->is_object()) {
        for (auto it = json_->begin(); it != json_->end(); ++it) {
            fn(it.key(), Ref(&it.value()));
        }
    }
}

void Ref::for_each_item(const std::function<void(Ref)>& fn) const {
    if (node_ && node_->kind_ == Node::Kind::array) {
        for (const NodePtr& child : node_->items_) {
            fn(Ref(child.get()));
        }
    } else if (json_ && json_->is_array()) {
        for (const auto& item : *json_) {
            fn(Ref(&item));
        }
    }
}

// An empty Ref and a Ref to a stored null both give null here.
Json Ref::to_json() const {
    if (node_) {
        return node_->to_json();
    }
    return json_ ? *json_ : Json();
}

// Stricter than the digest comparison: members must also stand in the same order, so {"a": 1, "b":
// 2} and {"b": 2, "a": 1} differ here.
bool same_text(const Json& a, const Json& b) {
    if (&a == &b) {
        return true; // a shared part
    }
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same_text(ia.value(), ib.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_text(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    // Reached by scalars and by mismatched pairs. An object against a list, or a container against
    // a scalar, is unequal without same_scalar being asked.
    return !a.is_structured() && !b.is_structured() && same_scalar(a, b);
}

// A missing node equals nothing, not even another missing node.
bool same_digest_text(const NodePtr& a, const NodePtr& b) {
    return a && b && Node::same_digest_text(*a, *b);
}

// The document must not be null. All its pieces are read, but they are not joined into one text.
std::string tree_digest(const NodePtr& document) {
    files::Sha256Stream sha;
    document->hash_canonical(sha);
    return sha.hex();
}

// ---- building and editing trees -----------------------------------------------------------------

namespace {

// `cut` is keyed by the address of each value inside the document, so the walk has to run over the
// same object that was measured; a copy would match nothing. A value not in the map is copied
// whole into one node.
NodePtr tree_of(const Json& v, int depth, const std::unordered_map<const Json*, std::size_t>& cut) {
    if (!cut.count(&v)) {
        return Node::value(v);
    }
    if (v.is_object()) {
        Node::Members members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            members.emplace_back(it.key(), tree_of(it.value(), depth + 1, cut));
        }
        return Node::object(std::move(members));
    }
    Node::Items items;
    items.reserve(v.size());
    for (const auto& item : v) {
        items.push_back(tree_of(item, depth + 1, cut));
    }
    return Node::array(std::move(items));
}

// Applies edits that all go below `node` (each path longer than `depth`), grouped by their next step.
NodePtr apply_below(const NodePtr& node, const std::vector<const TreeEdit*>& edits, std::size_t depth,
                    const EditsOnUse::List* on_use) {
    if (!node) {
        damaged(); // a path through a member or item that is not there
    }
    // A value edited below stays a value: a record read from stored changes then reads as the same
    // record kept in memory after the edit did, and readers that take it whole find it whole.
    const bool whole = node->kind() == Node::Kind::value;
    // Opens one level only. Children that no edit goes through are passed on as they are, without
    // being read.
    NodePtr at = node->split();
    const bool object = at->kind() == Node::Kind::object;
    const bool array = at->kind() == Node::Kind::array;
    if (!object && !array) {
        damaged();
    }
    // The length of the result follows from the length before and those of the parts replaced, when
    // the first is known: the store measures only what the edits made, not every part they kept. (Edits
    // that wait for a part's first use are not measured ahead of it.)
    const std::optional<std::size_t> known = on_use ? std::nullopt : node->known_text_bytes();
    bool measured = known.has_value();
    std::size_t bytes = known.value_or(0);
    // With 100 bytes before and a part that goes from 12 to 20, the result is 108. The old length
    // is taken off first; being part of the total, it cannot take the unsigned count below zero.
    auto replaced = [&](const NodePtr& before, const NodePtr& after) {
        if (measured) {
            bytes = bytes - before->text_bytes() + after->text_bytes();
        }
    };
    auto made = [&](NodePtr edited) {
        // `whole` is taken from the node before it was split, so a record that came as one value
        // is put together again here after its parts were edited.
        NodePtr out = whole ? Node::value(edited->to_json()) : std::move(edited);
        if (measured) {
            out->note_text_bytes(bytes);
        }
        return out;
    };
    // Groups in the order of their first edit; item groups are applied in the order of their numbers
    // so that items added one past the end follow each other.
    std::vector<std::pair<Json, std::vector<const TreeEdit*>>> groups;
    for (const TreeEdit* edit : edits) {
        const Json& step = edit->path[depth];
        // Steps are compared as JSON, where a signed 3 equals an unsigned 3, so edits to the same
        // item share a group whichever way its number came.
        auto found =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == step; });
        if (found == groups.end()) {
            groups.emplace_back(step, std::vector<const TreeEdit*>{edit});
        } else {
            found->second.push_back(edit);
        }
    }
    if (object) {
        // Copies the list of names and pointers, not the parts: the old node keeps its members,
        // and both trees share the unchanged ones.
        Node::Members members = at->members();
        for (auto& [step, group] : groups) {
            if (!step.is_string()) {
                damaged();
            }
            const std::string& key = step.get_ref<const std::string&>();
            auto it =
                std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
            if (it == members.end()) {
                // A new member starts from nothing, so the first edit of its group must end
                // exactly here and supply the node; one that goes deeper meets a null node and is
                // damage. The length is dropped because the added name and separators are not
                // counted.
                members.emplace_back(key, apply_edits(nullptr, group, depth + 1, on_use));
                measured = false;
            } else {
                NodePtr after = apply_edits(it->second, group, depth + 1, on_use);
                replaced(it->second, after);
                it->second = std::move(after);
            }
        }
        return made(Node::object(std::move(members)));
    }
    // Item numbers may come signed from a caller's path; the stored changes hold them unsigned.
    auto index_of = [](const Json& step) -> std::optional<std::size_t> {
        // Rejects text, fractions and negative numbers: -1 gives nothing, which the caller treats
        // as damage instead of casting it to a huge index.
        if (!step.is_number_integer() || (!step.is_number_unsigned() && step.get<std::int64_t>() < 0)) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(step.get<std::uint64_t>());
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
        return index_of(a.first).value_or(0) < index_of(b.first).value_or(0);
    });
    Node::Items items = at->items();
    for (auto& [step, group] : groups) {
        const std::optional<std::size_t> found = index_of(step);
        // An item may be replaced or added right at the end, but no gap may arise: in a list of 2,
        // index 2 appends and index 3 is damage unless 2 was added just before.
        if (!found || *found > items.size()) {
            damaged();
        }
        const std::size_t index = *found;
        if (index == items.size()) {
            items.push_back(apply_edits(nullptr, group, depth + 1, on_use));
            measured = false;
        } else {
            NodePtr after = apply_edits(items[index], group, depth + 1, on_use);
            replaced(items[index], after);
            items[index] = std::move(after);
        }
    }
    return made(Node::array(std::move(items)));
}

} // namespace

// Applies the edits in their given order. Those going deeper are gathered and run together, but
// before any edit that replaces this very node, since it has to be handed their result. For paths
// [x], [], [y] at depth 0, x is edited, the whole is replaced, then y is edited in the
// replacement.
NodePtr apply_edits(const NodePtr& node, const std::vector<const TreeEdit*>& edits, std::size_t depth,
                    const EditsOnUse::List* on_use) {
    if (on_use) {
        // When all edits go below a piece, they are put off and the piece stays unread; otherwise
        // wait() returns null and the work is done now.
        if (NodePtr waiting = EditsOnUse::wait(node, edits, depth, *on_use)) {
            return waiting;
        }
    }
    NodePtr result = node;
    std::vector<const TreeEdit*> below;
    for (const TreeEdit* edit : edits) {
        if (edit->path.size() > depth) {
            below.push_back(edit);
            continue;
        }
        if (!below.empty()) {
            result = apply_below(result, below, depth, on_use);
            below.clear();
        }
        // The replacement is handed the node as it stands, or null for a member or item being
        // added. It must return a node, so an edit cannot remove a part by returning nothing.
        result = edit->replace(result);
        if (!result) {
            damaged();
        }
    }
    if (!below.empty()) {
        result = apply_below(result, below, depth, on_use);
    }
    return result;
}

NodePtr EditsOnUse::wait(const NodePtr& base, const std::vector<const TreeEdit*>& edits, std::size_t depth,
                         const List& list) {
    // Putting off helps only where a read can be saved. A node that already has edits waiting
    // counts as a piece too, so further edits can be stacked on it.
    if (!base || !base->stored_piece_) {
        return nullptr;
    }
    for (const TreeEdit* edit : edits) {
        // An edit that ends at this node replaces it outright, so the edits cannot wait as a group
        // that goes below it.
        if (edit->path.size() <= depth) {
            return nullptr;
        }
    }
    // The new node acts as a piece whose content load() makes from these edits. It has no stored
    // id yet. The edit pointers are followed only then, so what they point to must last that long;
    // the list is passed along with them.
    auto node = std::make_shared<Node>();
    node->stored_piece_ = true;
    node->edited_ = true;
    node->edits_ = std::make_shared<const EditsOnUse>(EditsOnUse{list, base, edits, depth});
    return node;
}

// Passing the list on lets the edits wait again at the pieces further down, so using one part
// applies them to that level and not to the whole tree below.
NodePtr EditsOnUse::apply() const {
    return apply_below(base, edits, depth, &list);
}

// Two passes over the same document: measure() fills `cut` with the values to be kept in parts,
// then tree_of() builds nodes to match. The document must not change in between.
NodePtr make_tree(const Json& document) {
    std::unordered_map<const Json*, std::size_t> cut;
    measure(document, 0, &cut);
    return tree_of(document, 0, cut);
}

// Runs all edits at once, without waiting, so the pointers into the local `edits` are done with
// before it goes away. An empty list gives back the same root, and an empty path replaces the root
// itself.
NodePtr edit_tree(const NodePtr& root, std::vector<TreeEdit> edits) {
    std::vector<const TreeEdit*> all;
    all.reserve(edits.size());
    for (const TreeEdit& edit : edits) {
        // Steps are taken from the path by number and its size decides how deep the edit goes, so
        // a path that is not a list is refused before any edit runs.
        if (!edit.path.is_array()) {
            damaged();
        }
        all.push_back(&edit);
    }
    return apply_edits(root, all, 0);
}

} // namespace zorvan::dossier_pieces
