#include "services/project/dossier_pieces.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "db/mapping.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvan::dossier_pieces {

namespace {

constexpr const char* TEXT_PIECE = "TEXT";
constexpr const char* JOIN_PIECE = "JOIN";
constexpr const char* CHANGES_PIECE = "DIFF";

[[noreturn]] void damaged() {
    throw RuntimeError("档案版本内容已损坏，无法读取。");
}

// ---- text ------------------------------------------------------------------------------------------
// Pieces hold stretches of json_text's plain text of the document, so that written one by one they join
// into the text of the whole document; these are its separators and the lengths it writes.

constexpr std::string_view ITEM_SEP = ", ";
constexpr std::string_view KEY_SEP = ": ";

std::size_t string_bytes(std::string_view s) {
    std::size_t n = s.size() + 2;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
            n += 1;
        } else if (c < 0x20) {
            n += 5;
        }
    }
    return n;
}

template <class T> std::string_view integer_text(char (&buf)[32], T value) {
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

// Length of the plain text of `v`; arrays and objects to be cut (longer than CUT_BYTES, less than
// MAX_CUT_DEPTH deep) are noted with their length in `cut` when given.
std::size_t measure(const Json& v, int depth, std::unordered_map<const Json*, std::size_t>* cut) {
    char buf[32];
    std::size_t n = 0;
    switch (v.type()) {
    case Json::value_t::boolean:
        return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
        return integer_text(buf, v.get<std::int64_t>()).size();
    case Json::value_t::number_unsigned:
        return integer_text(buf, v.get<std::uint64_t>()).size();
    case Json::value_t::number_float:
        return json_text::format_double(v.get<double>()).size();
    case Json::value_t::string:
        return string_bytes(v.get_ref<const std::string&>());
    case Json::value_t::array:
        if (v.empty()) {
            return 2;
        }
        n = 2 + ITEM_SEP.size() * (v.size() - 1);
        for (const auto& item : v) {
            n += measure(item, depth + 1, cut);
        }
        break;
    case Json::value_t::object:
        if (v.empty()) {
            return 2;
        }
        n = 2 + ITEM_SEP.size() * (v.size() - 1);
        for (auto it = v.begin(); it != v.end(); ++it) {
            n += string_bytes(it.key()) + KEY_SEP.size() + measure(it.value(), depth + 1, cut);
        }
        break;
    default:
        return 4;
    }
    if (cut && n > CUT_BYTES && depth < MAX_CUT_DEPTH) {
        cut->emplace(&v, n);
    }
    return n;
}

// ---- cutting ---------------------------------------------------------------------------------------

struct Piece {
    std::string id;
    const char* type = TEXT_PIECE;
    std::string body;
    std::size_t text_bytes = 0;
    std::vector<std::size_t> children;
};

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

        Piece piece;
        piece.type = JOIN_PIECE;
        piece.body = json_text::dumps(parts, json_text::Profile::compact);
        // A JOIN piece's digest covers a mark that no JSON text starts with, so it never equals the
        // digest of a TEXT piece whose text happens to read like a JOIN body.
        files::Sha256Stream sha;
        sha.update("J");
        sha.update(piece.body);
        piece.id = sha.hex();
        piece.text_bytes = cut_.at(&v);
        piece.children = std::move(children);
        pieces_.push_back(std::move(piece));
        return pieces_.size() - 1;
    }

private:
    // Takes the text out of `text`.
    std::size_t add_text(std::string& text) {
        Piece piece;
        files::Sha256Stream sha;
        sha.update(text);
        piece.id = sha.hex();
        piece.text_bytes = text.size();
        piece.body.swap(text);
        pieces_.push_back(std::move(piece));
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

// ---- changes ---------------------------------------------------------------------------------------
// A revision that follows another can be stored as the changes that turn the document of the one before
// into its own: ["s", path, value] sets the value at path (a member replaced where it stands or added at
// the end, an item replaced or appended), ["t", path, n] cuts the list at path to n items; a path lists
// member names and item numbers. Members are compared in their stored order and scalars by their text,
// so the changes applied to the earlier document as it reads back give the new document's text exactly.

// Equal text: integers by value whatever their sign type, a float never equal to an integer.
bool same_scalar(const Json& a, const Json& b) {
    using T = Json::value_t;
    const auto is_integer = [](const Json& v) {
        return v.type() == T::number_integer || v.type() == T::number_unsigned;
    };
    if (is_integer(a) && is_integer(b)) {
        if (a.type() == b.type()) {
            return a == b;
        }
        const Json& sign = a.type() == T::number_integer ? a : b;
        const Json& other = a.type() == T::number_integer ? b : a;
        const auto value = sign.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == other.get<std::uint64_t>();
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case T::null:
        return true;
    case T::boolean:
        return a.get<bool>() == b.get<bool>();
    case T::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    case T::string:
        return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default:
        return false;
    }
}

class Differ {
public:
    explicit Differ(std::size_t limit) : limit_(limit) {}

    // Adds the changes from `a` to `b`; false once they would pass the limit.
    bool walk(const Json& a, const Json& b) {
        if (over_) {
            return false;
        }
        if (a.is_object() && b.is_object()) {
            walk_object(a, b);
        } else if (a.is_array() && b.is_array()) {
            walk_array(a, b);
        } else if (a.is_structured() || b.is_structured() || !same_scalar(a, b)) {
            set(b);
        }
        return !over_;
    }

    Json take_changes() { return std::move(changes_); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Step {
        const std::string* key = nullptr;
        std::size_t index = 0;
    };

    void walk_object(const Json& a, const Json& b) {
        // The earlier members must stand first, in the same order; members added at the end are kept.
        if (a.size() > b.size()) {
            set(b);
            return;
        }
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key()) {
                set(b);
                return;
            }
        }
        ib = b.begin();
        for (auto ia = a.begin(); ia != a.end() && !over_; ++ia, ++ib) {
            path_.push_back(Step{&ib.key()});
            walk(ia.value(), ib.value());
            path_.pop_back();
        }
        for (; ib != b.end() && !over_; ++ib) {
            path_.push_back(Step{&ib.key()});
            set(ib.value());
            path_.pop_back();
        }
    }

    void walk_array(const Json& a, const Json& b) {
        if (b.size() < a.size()) {
            add(Json::array({"t", path_json(), b.size()}));
        }
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common && !over_; ++i) {
            path_.push_back(Step{nullptr, i});
            walk(a[i], b[i]);
            path_.pop_back();
        }
        for (std::size_t i = common; i < b.size() && !over_; ++i) {
            path_.push_back(Step{nullptr, i});
            set(b[i]);
            path_.pop_back();
        }
    }

    Json path_json() const {
        Json path = Json::array();
        for (const Step& step : path_) {
            if (step.key) {
                path.push_back(*step.key);
            } else {
                path.push_back(step.index);
            }
        }
        return path;
    }

    void set(const Json& value) {
        const std::size_t value_bytes = measure(value, 0, nullptr);
        if (bytes_ + value_bytes > limit_) {
            over_ = true;
            return;
        }
        bytes_ += value_bytes;
        add(Json::array({"s", path_json(), value}));
    }

    void add(Json change) {
        bytes_ += measure(change[1], 0, nullptr) + 8;
        over_ = over_ || bytes_ > limit_;
        changes_.push_back(std::move(change));
    }

    std::size_t limit_;
    std::size_t bytes_ = 0;
    bool over_ = false;
    std::vector<Step> path_;
    Json changes_ = Json::array();
};

Json* step_into(Json& at, const Json& step) {
    if (step.is_string() && at.is_object()) {
        const auto it = at.find(step.get_ref<const std::string&>());
        if (it == at.end()) {
            damaged();
        }
        return &*it;
    }
    if (step.is_number_unsigned() && at.is_array() && step.get<std::uint64_t>() < at.size()) {
        return &at[static_cast<std::size_t>(step.get<std::uint64_t>())];
    }
    damaged();
}

void apply_changes(Json& document, Json& changes) {
    if (!changes.is_array()) {
        damaged();
    }
    for (Json& change : changes) {
        if (!change.is_array() || change.size() != 3 || !change[0].is_string() || !change[1].is_array()) {
            damaged();
        }
        const std::string& op = change[0].get_ref<const std::string&>();
        const Json& path = change[1];
        if (op == "s" && path.empty()) {
            document = std::move(change[2]);
            continue;
        }
        Json* at = &document;
        const std::size_t walked = op == "s" ? path.size() - 1 : path.size();
        for (std::size_t i = 0; i < walked; ++i) {
            at = step_into(*at, path[i]);
        }
        if (op == "t") {
            if (!at->is_array() || !change[2].is_number_unsigned() ||
                change[2].get<std::uint64_t>() > at->size()) {
                damaged();
            }
            at->erase(at->begin() + static_cast<std::ptrdiff_t>(change[2].get<std::uint64_t>()), at->end());
        } else if (op != "s") {
            damaged();
        } else if (path.back().is_string() && at->is_object()) {
            (*at)[path.back().get_ref<const std::string&>()] = std::move(change[2]);
        } else if (path.back().is_number_unsigned() && at->is_array() &&
                   path.back().get<std::uint64_t>() <= at->size()) {
            const auto index = static_cast<std::size_t>(path.back().get<std::uint64_t>());
            if (index == at->size()) {
                at->push_back(std::move(change[2]));
            } else {
                (*at)[index] = std::move(change[2]);
            }
        } else {
            damaged();
        }
    }
}

// Where a stored document stands in a chain of changes: how many links and how many bytes of changes
// lie between it and the pieces the chain starts from. Nothing when the piece is missing.
struct Link {
    int depth = 0;
    std::size_t chain_bytes = 0;
};

std::optional<Link> link_of(db::Connection& c, const std::string& root_id) {
    SQLite::Statement st(c, "SELECT chunk_type, body FROM story_dossier_chunks WHERE id = ?");
    st.bind(1, root_id);
    if (!st.executeStep()) {
        return std::nullopt;
    }
    if (st.getColumn(0).getString() != CHANGES_PIECE) {
        return Link{};
    }
    const Json body = json_text::loads_or(st.getColumn(1).getString(), nullptr);
    const Json depth = body.is_object() ? body.value("depth", Json()) : Json();
    const Json chain = body.is_object() ? body.value("chain_bytes", Json()) : Json();
    if (!depth.is_number_unsigned() || !chain.is_number_unsigned()) {
        return std::nullopt;
    }
    return Link{static_cast<int>(std::min<std::uint64_t>(depth.get<std::uint64_t>(), MAX_CHANGE_CHAIN)),
                static_cast<std::size_t>(chain.get<std::uint64_t>())};
}

// Stores `document` as its changes from `parent` when they are small enough; the id of the piece.
std::optional<std::string> store_changes(db::Connection& c, const std::string& project_id,
                                         const Json& document, const Parent& parent, std::size_t text_bytes) {
    const std::optional<Link> link = link_of(c, parent.root_id);
    if (!link || link->depth >= MAX_CHANGE_CHAIN || link->chain_bytes >= text_bytes) {
        return std::nullopt;
    }
    // Larger changes than a quarter of the text are kept better in pieces, which share what is left.
    Differ differ(std::min(text_bytes / 4, text_bytes - link->chain_bytes));
    if (!differ.walk(*parent.document, document)) {
        return std::nullopt;
    }
    const std::size_t bytes = differ.bytes();
    const Json body = {{"base", parent.root_id},
                       {"depth", link->depth + 1},
                       {"chain_bytes", link->chain_bytes + bytes},
                       {"changes", differ.take_changes()}};
    Piece piece;
    try {
        piece.body = json_text::dumps(body, json_text::Profile::compact);
    } catch (const ValueError&) {
        return std::nullopt; // nested too deep once inside the change list
    }
    files::Sha256Stream sha;
    sha.update("D");
    sha.update(piece.body);
    piece.id = sha.hex();
    piece.type = CHANGES_PIECE;
    piece.text_bytes = text_bytes;
    insert_missing(c, project_id, {piece}, 0);
    return piece.id;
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

} // namespace

StoredContent store(db::Connection& c, const std::string& project_id, const Json& document,
                    const Parent* parent) {
    StoredContent stored;
    std::unordered_map<const Json*, std::size_t> cut;
    stored.text_bytes = measure(document, 0, &cut);
    if (stored.text_bytes <= WHOLE_BYTES || !cut.count(&document)) {
        stored.whole_text = json_text::dumps(document);
        return stored;
    }
    if (parent && parent->document && !parent->root_id.empty()) {
        stored.root_id = store_changes(c, project_id, document, *parent, stored.text_bytes);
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

Document read_document(db::Connection& c, const std::string& root_id) {
    SQLite::Statement st(c, "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?");
    // The change lists from the newest back to the pieces the chain starts from.
    std::vector<Json> chain;
    Document document;
    std::string id = root_id;
    for (;;) {
        st.reset();
        st.bind(1, id);
        if (!st.executeStep()) {
            st.reset();
            throw RuntimeError("档案版本内容缺失，无法读取。");
        }
        if (st.getColumn(0).getString() != CHANGES_PIECE) {
            st.reset();
            break;
        }
        if (chain.empty()) {
            document.text_bytes = static_cast<std::size_t>(std::max<int64_t>(0, st.getColumn(2).getInt64()));
        }
        Json body = json_text::loads_or(st.getColumn(1).getString(), nullptr);
        st.reset();
        if (!body.is_object() || !body.contains("base") || !body["base"].is_string() ||
            !body.contains("changes") || chain.size() >= static_cast<std::size_t>(MAX_CHANGE_CHAIN)) {
            damaged();
        }
        id = body["base"].get<std::string>();
        chain.push_back(std::move(body["changes"]));
    }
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

} // namespace zorvan::dossier_pieces
