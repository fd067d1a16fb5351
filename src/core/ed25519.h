#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zorvan::ed25519 {

enum class LoadStatus { ok, unreadable, not_ed25519 };

// An Ed25519 public key read from PEM text.
class PublicKey {
public:
    ~PublicKey();
    PublicKey(PublicKey&&) noexcept;
    PublicKey& operator=(PublicKey&&) noexcept;

    // status() tells whether the PEM could be parsed and whether it holds an Ed25519 key.
    static PublicKey from_pem(std::string_view pem);
    static PublicKey from_pem_file(const std::filesystem::path& path);
    LoadStatus status() const { return status_; }
    bool verify(std::string_view message, std::string_view signature) const;

private:
    PublicKey() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    LoadStatus status_ = LoadStatus::unreadable;
};

// A fresh key pair as PEM texts (public "-----BEGIN PUBLIC KEY-----", private PKCS#8); used by tests.
struct KeyPairPem {
    std::string public_pem;
    std::string private_pem;
};
KeyPairPem generate_key_pair();
// Signs with a PKCS#8 PEM private key; throws RuntimeError on a bad key.
std::string sign(std::string_view private_pem, std::string_view message);

} // namespace zorvan::ed25519
