/*
 * Wraps OpenSSL and libuuid for digests, text encodings, signature checks and random tokens.
 * Sha256 takes its input in pieces through update, and finish closes the digest as raw bytes that
 * to_hex can turn into text. Failed OpenSSL calls there throw, while strict_base64_decode and
 * ed25519_verify report bad input through their return value.
 */
#include "update_crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <uuid/uuid.h>

namespace zorvan::updater {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 初始化失败。");
    }
}

// Defined here because unique_ptr can only delete Impl where the type is complete.
Sha256::~Sha256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) {
        throw std::runtime_error("SHA-256 计算失败。");
    }
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1) {
        throw std::runtime_error("SHA-256 计算失败。");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string to_hex(std::string_view bytes) {
    // Two digits for each byte plus the NUL that OpenSSL writes: a 32-byte digest needs 65
    // characters, and 64 remain after the resize.
    std::string out(2 * bytes.size() + 1, '\0');
    std::size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &written,
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              '\0') != 1) {
        throw std::runtime_error("SHA-256 计算失败。");
    }
    out.resize(written - 1); // the count includes the final NUL
    return ascii_lower(out); // OpenSSL writes capitals
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Up to two closing "=" are kept out of the loop; a third one reaches base64_value and fails
    // the decode. Empty text gives an empty string, not nullopt.
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int v = base64_value(text[i]);
        if (v < 0) {
            return std::nullopt; // white space, "=" inside the text, anything outside the alphabet
        }
        // Old bits fall off the top of the unsigned value, and at most 12 are pending. For "QQ==",
        // 16 and 16 make 1040, and 1040 >> 4 gives 65, the byte "A".
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

bool ed25519_verify(std::string_view pem, std::string_view message, std::string_view signature) {
    if (pem.empty() || signature.size() != 64) {
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        return false;
    }
    bool ok = false;
    if (EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named and the message goes through the
        // one-shot call. Only a result of 1 is a match; 0 and negative values are not.
        if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
            ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()) == 1;
        }
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    return ok;
}

std::string random_token() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and a NUL; dropping the four hyphens leaves 32 digits.
    char text[37];
    uuid_unparse_lower(id, text);
    std::string token;
    for (const char* c = text; *c; ++c) {
        if (*c != '-') {
            token.push_back(*c);
        }
    }
    return token;
}

} // namespace zorvan::updater
