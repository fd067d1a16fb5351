#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan::updater {

// Streaming SHA-256 over libcrypto.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    // The 32 raw digest bytes; the object cannot be updated afterwards.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string to_hex(std::string_view bytes);
std::string ascii_lower(std::string_view text);

// Strict base64: only the standard alphabet, length a multiple of 4, "=" padding only at the end.
// No white space is skipped. Nothing on any error.
std::optional<std::string> strict_base64_decode(std::string_view text);

// True when `pem` is an Ed25519 public key and `signature` is its valid signature over `message`.
// Every other case (unreadable key, other key type, bad signature) gives false.
bool ed25519_verify(std::string_view pem, std::string_view message, std::string_view signature);

// 32 lower-case hex digits of a random (version 4) UUID.
std::string random_token();

} // namespace zorvan::updater
