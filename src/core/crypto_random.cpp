/*
 * Fills a buffer from OpenSSL's generator in chunks of at most INT_MAX bytes, because RAND_bytes
 * takes an int length; zero length does nothing.
 */
#include "core/crypto_random.h"

#include "core/errors.h"

#include <climits>
#include <openssl/rand.h>

namespace zorvan {

void random_bytes(unsigned char* buf, std::size_t len) {
    while (len > 0) {
        int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(buf, chunk) != 1) {
            throw RuntimeError("系统随机数生成失败。");
        }
        buf += chunk;
        len -= static_cast<std::size_t>(chunk);
    }
}

} // namespace zorvan
