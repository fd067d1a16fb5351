/*
 * Works out how long a value's JSON text will be, and whether two scalars would be written alike,
 * without writing out the document. `measure` walks the value recursively, adding brackets and
 * separators to the lengths of keys and leaves, and on the way back up notes the containers large
 * enough to cut. The counts have to follow json_text's escapes, separators and number format, so a
 * change there needs one here.
 */
#include "services/project/dossier_text.h"

#include "core/errors.h"
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace zorvan::dossier_pieces::parts {

void damaged() {
    throw RuntimeError("档案版本内容已损坏，无法读取。");
}

std::size_t string_bytes(std::string_view s) {
    // The 2 is for the surrounding quotes; bytes of 0x80 and above count as themselves, since
    // UTF-8 is not escaped.
    std::size_t n = s.size() + 2;
    auto escapes = [&n](const char* from, const char* to) {
        for (; from != to; ++from) {
            const auto c = static_cast<unsigned char>(*from);
            if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
                n += 1;
            } else if (c < 0x20) {
                n += 5;
            }
        }
    };
    // Eight bytes at a time: a run without a control byte, a quote or a backslash is written as it is.
    // (A byte below 0x20 and a zero byte of x ^ c are each told exactly by the usual carry tests.)
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto any_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const char* p = s.data();
    const char* const end = p + s.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, p, sizeof x);
        const std::uint64_t special =
            ((x - ONES * 0x20) & ~x & HIGHS) | any_zero(x ^ (ONES * '"')) | any_zero(x ^ (ONES * '\\'));
        if (special != 0) {
            // The word test only tells that some byte needs an escape, so the block is counted
            // again byte by byte.
            escapes(p, p + 8);
        }
    }
    escapes(p, end);
    return n;
}

// The view points into the caller's `buf` and lives no longer; 64-bit values need at most 20
// characters.
template <class T> std::string_view integer_text(char (&buf)[32], T value) {
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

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
        // Brackets plus one separator between neighbours: [1, 2] gives 2 + 2 * 1, then 1 + 1 for
        // the items, 6 in all.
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
    // Items are measured first, so a large container inside another gets its own entry. The keys
    // are addresses, good only while the document is neither changed nor moved.
    if (cut && n > CUT_BYTES && depth < MAX_CUT_DEPTH) {
        cut->emplace(&v, n);
    }
    return n;
}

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
        // The sign is checked before the cast, which would turn -1 into the largest unsigned value
        // and match it.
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
        // 0.0 and -0.0 compare equal but are written differently, hence the sign check.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    case T::string:
        return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default:
        // Arrays and objects are never the same here, even with equal contents.
        return false;
    }
}

} // namespace zorvan::dossier_pieces::parts
