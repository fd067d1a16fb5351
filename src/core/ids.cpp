#include "core/ids.h"

#include "core/crypto_random.h"

#include <cctype>

namespace zorvan {

std::string uuid4_hex() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char c : b) {
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0F]);
    }
    return out;
}

std::string uuid4() {
    std::string h = uuid4_hex();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

std::string new_id(std::string_view prefix) {
    std::string h = uuid4_hex().substr(0, 12);
    for (auto& c : h) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string out(prefix);
    out += "_";
    out += h;
    return out;
}

} // namespace zorvan
