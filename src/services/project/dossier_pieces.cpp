#include "services/project/dossier_pieces.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "db/mapping.h"

#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvan::dossier_pieces {

namespace {

constexpr const char* TEXT_PIECE = "TEXT";
constexpr const char* JOIN_PIECE = "JOIN";

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string out;
        out.reserve(len * 2);
        for (unsigned i = 0; i < len; ++i) {
            out.push_back(DIGITS[md[i] >> 4]);
            out.push_back(DIGITS[md[i] & 0xF]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// ---- text ------------------------------------------------------------------------------------------
// The writer below produces exactly what json_text::dumps writes for the two profiles the dossier uses
// (plain for the stored text, compact_sorted for the content hash), so that pieces written one by one
// join into the text of the whole document.

struct Style {
    bool sorted;
    std::string_view item_sep;
    std::string_view key_sep;
};
constexpr Style PLAIN{false, ", ", ": "};
constexpr Style COMPACT_SORTED{true, ",", ":"};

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

void check_nesting(const Json& v, int depth) {
    if (static_cast<std::size_t>(depth) >= json_text::MAX_NESTING && (v.is_array() || v.is_object())) {
        throw ValueError("JSON 嵌套层数超过" + std::to_string(json_text::MAX_NESTING) + "层，已拒绝写出。");
    }
}

// Appends the text of `v`. With `sink`, full stretches of `out` go into it as the text grows.
void write_value(std::string& out, const Json& v, const Style& st, int depth, Sha256* sink = nullptr) {
    constexpr std::size_t FLUSH_BYTES = 1u << 20;
    check_nesting(v, depth);
    char buf[32];
    switch (v.type()) {
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += integer_text(buf, v.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += integer_text(buf, v.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        out += json_text::format_double(v.get<double>());
        break;
    case Json::value_t::string:
        json_text::append_string(out, v.get_ref<const std::string&>());
        break;
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) {
                out += st.item_sep;
            }
            first = false;
            write_value(out, item, st, depth + 1, sink);
            if (sink && out.size() >= FLUSH_BYTES) {
                sink->update(out);
                out.clear();
            }
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            items.emplace_back(&it.key(), &it.value());
        }
        if (st.sorted) {
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, val] : items) {
            if (!first) {
                out += st.item_sep;
            }
            first = false;
            json_text::append_string(out, *k);
            out += st.key_sep;
            write_value(out, *val, st, depth + 1, sink);
            if (sink && out.size() >= FLUSH_BYTES) {
                sink->update(out);
                out.clear();
            }
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
    default:
        out += "null";
    }
}

// Length of the plain text of `v`; arrays and objects to be cut (longer than CUT_BYTES, less than
// MAX_CUT_DEPTH deep) are noted with their length.
std::size_t measure(const Json& v, int depth, std::unordered_map<const Json*, std::size_t>& cut) {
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
        n = 2 + PLAIN.item_sep.size() * (v.size() - 1);
        for (const auto& item : v) {
            n += measure(item, depth + 1, cut);
        }
        break;
    case Json::value_t::object:
        if (v.empty()) {
            return 2;
        }
        n = 2 + PLAIN.item_sep.size() * (v.size() - 1);
        for (auto it = v.begin(); it != v.end(); ++it) {
            n += string_bytes(it.key()) + PLAIN.key_sep.size() + measure(it.value(), depth + 1, cut);
        }
        break;
    default:
        return 4;
    }
    if (n > CUT_BYTES && depth < MAX_CUT_DEPTH) {
        cut.emplace(&v, n);
    }
    return n;
}

// ---- cutting ---------------------------------------------------------------------------------------

struct Piece {
    std::string id;
    bool joined = false;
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
                write_value(text, value, PLAIN, depth + 1);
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
                    literal += PLAIN.item_sep;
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
                    literal += PLAIN.item_sep;
                }
                first = false;
                json_text::append_string(literal, it.key());
                literal += PLAIN.key_sep;
                item(it.value());
            }
            literal += "}";
        }
        parts.push_back(std::move(literal));

        Piece piece;
        piece.joined = true;
        piece.body = json_text::dumps(parts, json_text::Profile::compact);
        // A JOIN piece's digest covers a mark that no JSON text starts with, so it never equals the
        // digest of a TEXT piece whose text happens to read like a JOIN body.
        Sha256 sha;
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
        Sha256 sha;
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
        db::bind_all(insert, piece.id, project_id, std::string(piece.joined ? JOIN_PIECE : TEXT_PIECE));
        insert.bindNoCopy(4, piece.body);
        insert.bind(5, static_cast<int64_t>(piece.text_bytes));
        db::bind_value(insert, 6, now);
        insert.exec();
    };
    visit(root);
}

void append_piece(SQLite::Statement& st, const std::string& id, std::string& out, int depth) {
    if (depth > MAX_CUT_DEPTH + 1) {
        throw RuntimeError("档案版本内容已损坏，无法读取。");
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
        throw RuntimeError("档案版本内容已损坏，无法读取。");
    }
    if (depth == 0) {
        out.reserve(text_bytes);
    }
    const Json parts = json_text::loads_or(body, nullptr);
    if (!parts.is_array() || parts.size() % 2 == 0) {
        throw RuntimeError("档案版本内容已损坏，无法读取。");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].is_string()) {
            throw RuntimeError("档案版本内容已损坏，无法读取。");
        }
        if (i % 2 == 0) {
            out += parts[i].get_ref<const std::string&>();
        } else {
            append_piece(st, parts[i].get_ref<const std::string&>(), out, depth + 1);
        }
    }
}

} // namespace

StoredContent store(db::Connection& c, const std::string& project_id, const Json& document) {
    StoredContent stored;
    std::unordered_map<const Json*, std::size_t> cut;
    stored.text_bytes = measure(document, 0, cut);
    if (stored.text_bytes <= WHOLE_BYTES || !cut.count(&document)) {
        stored.whole_text = json_text::dumps(document);
        return stored;
    }
    Cutter cutter(cut);
    const std::size_t root = cutter.cut(document, 0);
    insert_missing(c, project_id, cutter.pieces(), root);
    stored.root_id = cutter.pieces()[root].id;
    return stored;
}

std::string read_text(db::Connection& c, const std::string& root_id) {
    SQLite::Statement st(c, "SELECT chunk_type, body, text_bytes FROM story_dossier_chunks WHERE id = ?");
    std::string out;
    append_piece(st, root_id, out, 0);
    return out;
}

std::string compact_sorted_digest(const Json& document) {
    Sha256 sha;
    std::string buffer;
    write_value(buffer, document, COMPACT_SORTED, 0, &sha);
    sha.update(buffer);
    return sha.hex();
}

} // namespace zorvan::dossier_pieces
