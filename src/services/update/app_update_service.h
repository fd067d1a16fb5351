#pragma once

#include "core/cancel_flag.h"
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

// A verified package ready for the updater: the updater copy in a temporary folder of its own and the
// package in another. The updater removes both when it has run; `discard` when it is not started.
struct UpdateHandover {
    std::filesystem::path updater;
    std::filesystem::path package;
    std::filesystem::path install_root;
    std::string sha256;
    std::string signature;
};

// Downloads and verifies an update package and hands it to the separate updater program.
class AppUpdateService {
public:
    static constexpr std::uint64_t MAX_UPDATE_BYTES = 2147483648ull;
    // What the start-up reports when it put the old version back after an update run that was cut off.
    static constexpr const char* INTERRUPTED_REPORT = "上次更新没有完成，已经恢复旧版本。";

    // install_root: the folder of the running program unless given.
    explicit AppUpdateService(std::optional<std::filesystem::path> install_root = std::nullopt,
                              std::optional<UpdateSignatureVerifier> verifier = std::nullopt);

    std::string skipped_version() const;
    void skip_version(const std::string& version) const;

    // The version last handed to the updater (empty clears it), so that its report can be put down to it.
    void note_handover(const std::string& version) const;
    // The report the updater (or the start-up's recovery) left about the last update, read once: the file
    // is removed. Empty when there is none. A report after a hand-over makes the version handed over the
    // failed version, unless the run was only cut off.
    std::string take_update_report() const;
    // A version whose update failed: the automatic check does not offer it again.
    std::string failed_version() const;
    // Leaves a report for the next take_update_report, as the updater does; errors are ignored.
    static void leave_update_report(const std::string& report);

    std::filesystem::path download(const std::string& package_url, const std::string& sha256,
                                   const std::string& signature);
    // The hand-over up to the updater's start: the verified receipt, the updater present, the canvas
    // stopped, the updater copied into a temporary folder.
    UpdateHandover prepare_handover(const std::filesystem::path& package_path);
    // Starts the prepared updater, which waits for this process to exit; raises AppUpdateError and then
    // removes the hand-over's files.
    static void start_updater(const UpdateHandover& handover);
    // Removes the package and the updater copy of a hand-over that is not started.
    static void discard(const UpdateHandover& handover);
    // prepare_handover and start_updater at once.
    std::filesystem::path apply_zip(const std::filesystem::path& package_path);

    const std::filesystem::path& install_root() const { return install_root_; }
    bool external_update_pending() const { return external_update_pending_; }
    const std::string& receipt_sha256() const { return receipt_sha256_; }
    const std::string& receipt_signature() const { return receipt_signature_; }

    // Seams for tests: the proxy choice, the connection time-out and the canvas stop before the swap.
    std::function<bool()> use_system_proxy;
    double timeout_seconds = 60.0;
    // The whole download gives up after this long, however slowly the bytes keep coming.
    double total_timeout_seconds = 1800.0;
    // Set from another thread to stop a running download.
    CancelFlag cancel = make_cancel_flag();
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
