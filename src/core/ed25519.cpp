/*
 * Loads, creates and uses Ed25519 keys held as PEM text, through OpenSSL's EVP interface. Loading
 * a public key reports failure through status() instead of throwing, and verify answers false
 * unless the load succeeded. Key generation and signing throw RuntimeError, and the private text
 * that generate_key_pair returns is in the form sign reads.
 */
#include "core/ed25519.h"

#include "core/errors.h"

#include <fstream>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace zorvan::ed25519 {

// Owns the OpenSSL key; defined here so that the header needs no OpenSSL types.
struct PublicKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() {
        if (key) {
            EVP_PKEY_free(key);
        }
    }
};

// Defaulted here because unique_ptr needs the complete Impl to delete it.
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

PublicKey PublicKey::from_pem(std::string_view pem) {
    PublicKey out;
    out.impl_ = std::make_unique<Impl>();
    // The BIO reads the caller's bytes in place, so `pem` must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        return out;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        out.status_ = LoadStatus::unreadable;
        return out;
    }
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        // Impl does not own the key until the assignment below, so this path frees it by hand.
        EVP_PKEY_free(key);
        out.status_ = LoadStatus::not_ed25519;
        return out;
    }
    out.impl_->key = key;
    out.status_ = LoadStatus::ok;
    return out;
}

PublicKey PublicKey::from_pem_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PublicKey out;
        out.impl_ = std::make_unique<Impl>();
        // status_ keeps its default, so a file that cannot be opened reports unreadable, like text
        // that does not parse.
        return out;
    }
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return from_pem(pem);
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
    // A moved-from key keeps status ok but loses impl_, hence the separate null test. Ed25519
    // signatures are exactly 64 bytes.
    if (status_ != LoadStatus::ok || !impl_ || !impl_->key || signature.size() != 64) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and it takes the whole message in
    // one call.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before the caller frees it.
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

KeyPairPem generate_key_pair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        throw RuntimeError("无法生成密钥。");
    }
    BIO* pub = BIO_new(BIO_s_mem());
    BIO* priv = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    // With no cipher given, the private key is written unencrypted.
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    KeyPairPem out{bio_text(pub), bio_text(priv)};
    BIO_free(pub);
    BIO_free(priv);
    EVP_PKEY_free(key);
    return out;
}

std::string sign(std::string_view private_pem, std::string_view message) {
    BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        throw RuntimeError("无法读取私钥。");
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    // Passed in as the buffer's capacity, and set by EVP_DigestSign to the length written.
    std::size_t sig_len = sizeof sig;
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        throw RuntimeError("签名失败。");
    }
    return std::string(reinterpret_cast<char*>(sig), sig_len);
}

} // namespace zorvan::ed25519
