/*
 * Converts bytes to base64 text and back by packing each group into one integer and cutting it
 * into 6-bit or 8-bit pieces. The decoder accepts only the spelling the encoder would produce, so
 * two different accepted texts never decode to the same bytes. Neither direction keeps state
 * between calls.
 */
#include "core/base64.h"

namespace zorvan::base64 {

namespace {

const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, so decode_strict has to deal with padding before it calls this.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

std::string encode(std::string_view data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // Going through unsigned char stops bytes from 0x80 up from sign-extending over their
        // neighbours. "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding may fill only the third and fourth places of the final group, so "T==="
                // is refused.
                if (!last || k < 2) {
                    return std::nullopt;
                }
                // The zero only fills the place; pad decides how many bytes are kept.
                v[k] = 0;
                ++pad;
            } else {
                if (pad > 0) {
                    return std::nullopt; // data after padding
                }
                v[k] = value_of(c);
                if (v[k] < 0) {
                    return std::nullopt;
                }
            }
        }
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (pad == 2) {
            // The second character's low 4 bits land here: "TQ==" gives "M", while "TR==" leaves
            // 0x1000 and is refused.
            if (bits & 0xFFFF) {
                return std::nullopt; // non-zero unused bits
            }
        } else {
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            if (pad == 1) {
                if (bits & 0xFF) {
                    return std::nullopt;
                }
            } else {
                out.push_back(static_cast<char>(bits & 0xFF));
            }
        }
    }
    return out;
}

} // namespace zorvan::base64
