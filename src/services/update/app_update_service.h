#pragma once

#include "core/errors.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvan {

class AppUpdateError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class UpdateSignatureError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Checks the Ed25519 signature of an update package's SHA-256 digest.
class UpdateSignatureVerifier {
public:
    // 14 ASCII characters and a NUL byte in front of the 32 digest bytes; the updater uses the same bytes.
    static const std::string& SIGNING_CONTEXT();

    // From PEM text; raises UpdateSignatureError for an unreadable or non-Ed25519 key.
    static UpdateSignatureVerifier from_pem(const std::string& pem);
    // "update_public_key.pem" in the resources folder, or nothing when that file does not exist.
    static std::optional<UpdateSignatureVerifier> from_default();

    void verify_digest(const std::string& sha256_hex, const std::string& signature_b64) const;

private:
    std::string pem_;
};

// Downloads and verifies an update package and hands it to the separate updater program.
class AppUpdateService {
public:
    static constexpr std::uint64_t MAX_UPDATE_BYTES = 2147483648ull;

    // install_root: the folder of the running program unless given.
    explicit AppUpdateService(std::optional<std::filesystem::path> install_root = std::nullopt,
                              std::optional<UpdateSignatureVerifier> verifier = std::nullopt);

    std::string skipped_version() const;
    void skip_version(const std::string& version) const;

    std::filesystem::path download(const std::string& package_url, const std::string& sha256,
                                   const std::string& signature);
    std::filesystem::path apply_zip(const std::filesystem::path& package_path);

    const std::filesystem::path& install_root() const { return install_root_; }
    bool external_update_pending() const { return external_update_pending_; }
    const std::string& receipt_sha256() const { return receipt_sha256_; }
    const std::string& receipt_signature() const { return receipt_signature_; }

    // Seams for tests: the proxy choice, the connection time-out and the canvas stop before the swap.
    std::function<bool()> use_system_proxy;
    double timeout_seconds = 60.0;
    std::uint64_t max_bytes = MAX_UPDATE_BYTES;
    std::function<bool(const std::filesystem::path& install_root, std::string& last_error)> stop_canvas;

private:
    std::filesystem::path install_root_;
    std::optional<UpdateSignatureVerifier> verifier_;
    bool external_update_pending_ = false;
    std::string receipt_sha256_;
    std::string receipt_signature_;
};

} // namespace zorvan
