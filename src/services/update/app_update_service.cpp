/*
 * Fetches an update package, checks it and passes it to a separate updater process, and keeps a
 * small JSON state about skipped, pending and failed versions. The download streams into a private
 * temporary folder while its SHA-256 is computed; then the digest is compared with the expected
 * one and its Ed25519 signature is verified. Success leaves a receipt, digest and signature, in
 * the service, and the hand-over refuses to go on without it, so download comes before
 * prepare_handover and start_updater. The version notes and the updater's report live in per-user
 * files, which outlast the process.
 */
#include "services/update/app_update_service.h"

#include "core/config.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/user_data_folder.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "services/ai/network_settings_service.h"

#include <openssl/crypto.h>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;

// ---- signature ---------------------------------------------------------------------------------

const std::string& UpdateSignatureVerifier::SIGNING_CONTEXT() {
    // The length is given because the text ends in a NUL: built from the literal alone, the string
    // would stop at 14 bytes and lose the fifteenth, and the signed message would differ.
    static const std::string context("ZORV-UPDATE-V1\0", 15);
    return context;
}

UpdateSignatureVerifier UpdateSignatureVerifier::from_pem(const std::string& pem) {
    auto key = ed25519::PublicKey::from_pem(pem);
    if (key.status() == ed25519::LoadStatus::unreadable) {
        throw UpdateSignatureError("更新验签公钥无法读取。");
    }
    if (key.status() == ed25519::LoadStatus::not_ed25519) {
        throw UpdateSignatureError("更新验签公钥必须是 Ed25519。");
    }
    // The key is loaded above only to reject a bad one early; the verifier keeps the PEM text and
    // verify_digest loads it again for each check.
    UpdateSignatureVerifier v;
    v.pem_ = pem;
    return v;
}

// A missing file gives nothing, while a file that exists but cannot be read or parsed raises, so a
// caller can tell no key from a bad key.
std::optional<UpdateSignatureVerifier> UpdateSignatureVerifier::from_default() {
    fs::path path = config::resources_dir() / "update_public_key.pem";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return std::nullopt;
    }
    std::string pem;
    try {
        pem = files::read_bytes(path);
    } catch (const Error&) {
        throw UpdateSignatureError("更新验签公钥无法读取。");
    }
    return from_pem(pem);
}

namespace {

std::optional<std::string> hex_decode(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    std::size_t written = 0;
    // Two digits make one byte, so 64 digits fill a 32-byte buffer; the NUL separator argument
    // means that the digits follow each other directly. An odd count or a non-hex character fails.
    if (OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, hex.c_str(),
                              '\0') != 1) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

} // namespace

void UpdateSignatureVerifier::verify_digest(const std::string& sha256_hex, const std::string& signature_b64) const {
    auto digest = hex_decode(sha256_hex);
    auto signature = base64::decode_strict(signature_b64);
    if (!digest || !signature) {
        throw UpdateSignatureError("更新签名格式不正确。");
    }
    // Well-formed hex of another length is turned away here: the signature covers the 15 context
    // bytes followed by exactly 32 digest bytes, 47 in all.
    if (digest->size() != 32) {
        throw UpdateSignatureError("更新摘要格式不正确。");
    }
    auto key = ed25519::PublicKey::from_pem(pem_);
    if (!key.verify(SIGNING_CONTEXT() + *digest, *signature)) {
        throw UpdateSignatureError("更新包数字签名无效。");
    }
}

// ---- service -----------------------------------------------------------------------------------

AppUpdateService::AppUpdateService(std::optional<fs::path> install_root,
                                   std::optional<UpdateSignatureVerifier> verifier)
    : verifier_(std::move(verifier)) {
    std::error_code ec;
    fs::path root = install_root ? *install_root : config::install_root();
    install_root_ = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) {
        install_root_ = root;
    }
    // Both defaults build their helper at each call, so the proxy setting is read when a download
    // starts rather than when this service is made.
    use_system_proxy = [] { return NetworkSettingsService().should_use_system_proxy(); };
    stop_canvas = [](const fs::path& root_folder, std::string& last_error) {
        InfiniteCanvasRuntime runtime;
        bool ok = runtime.stop_for_application_update(root_folder);
        last_error = runtime.last_error;
        return ok;
    };
}

namespace {

// The writers below read the whole object, change their own keys and write it all back, so the
// other keys survive. A value that is not an object counts as empty, and the next write replaces
// it.
Json read_state() {
    try {
        Json data = json_text::loads(files::read_bytes(user_data_folder::update_state_file()));
        if (data.is_object()) {
            return data;
        }
    } catch (const std::exception&) {
        // No state yet, or one that cannot be read: the update starts from an empty state.
    }
    return Json::object();
}

} // namespace

std::string AppUpdateService::skipped_version() const {
    Json state = read_state();
    auto it = state.find("skipped_version");
    if (it == state.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

void AppUpdateService::skip_version(const std::string& version) const {
    Json state = read_state();
    state["skipped_version"] = text::trim(version);
    // A small per-user file: written whole through a temporary sibling so that a crash cannot cut it.
    files::atomic_write_json(user_data_folder::update_state_file(), state);
}

void AppUpdateService::note_handover(const std::string& version) const {
    Json state = read_state();
    // An empty version is stored as an empty string, which take_update_report treats as no pending
    // version.
    state["pending_version"] = text::trim(version);
    files::atomic_write_json(user_data_folder::update_state_file(), state);
}

std::string AppUpdateService::take_update_report() const {
    const fs::path file = user_data_folder::update_error_file();
    std::string report;
    try {
        report = text::trim(files::read_bytes(file));
    } catch (const std::exception&) {
        return {};
    }
    // The file is removed before the state is touched, so a failure to store the state does not
    // bring the same report back next time.
    std::error_code ec;
    fs::remove(file, ec);
    Json state = read_state();
    auto it = state.find("pending_version");
    const std::string pending = it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
    // With "1.4.0" pending and a report of a failed copy, "1.4.0" becomes the failed version; with
    // INTERRUPTED_REPORT or a blank report it does not. The pending version is dropped in each of
    // these cases, but stays when no report file could be read above.
    if (!pending.empty() && !report.empty() && report != INTERRUPTED_REPORT) {
        state["failed_version"] = pending;
    }
    state.erase("pending_version");
    try {
        files::atomic_write_json(user_data_folder::update_state_file(), state);
    } catch (const std::exception&) {
        // The report is shown all the same; only the failed version is not remembered.
    }
    return report;
}

std::string AppUpdateService::failed_version() const {
    const Json state = read_state();
    auto it = state.find("failed_version");
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void AppUpdateService::leave_update_report(const std::string& report) {
    try {
        user_data_folder::ensure();
        files::atomic_write(user_data_folder::update_error_file(), report);
    } catch (const std::exception&) {
        // Best effort: the installed version runs either way.
    }
}

fs::path AppUpdateService::download(const std::string& package_url, const std::string& sha256,
                                    const std::string& signature) {
    std::string url = text::trim(package_url);
    if (url.empty()) {
        throw AppUpdateError("还没有安装包地址，请向客服索取后再更新。");
    }
    // https only; plain http is allowed on the loopback interface (local test servers).
    if (http::url_host(url).empty() || !http::is_secure_url(url)) {
        throw AppUpdateError("更新包必须通过 HTTPS 下载。");
    }
    // Lower case here lets the later check against the computed hex digest be a plain text
    // comparison.
    std::string expected = text::to_lower(text::trim(sha256));
    bool hex64 = expected.size() == 64 &&
                 expected.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex64) {
        throw AppUpdateError("更新清单缺少有效的 SHA-256，已取消更新。");
    }
    if (!verifier_) {
        try {
            verifier_ = UpdateSignatureVerifier::from_default();
        } catch (const UpdateSignatureError& e) {
            throw AppUpdateError(e.what());
        }
        if (!verifier_) {
            throw AppUpdateError("正式程序缺少更新验签公钥，已取消更新。");
        }
    }

    fs::path folder = files::make_private_temp_dir("zorvian_update_");
    fs::path package = folder / "update.zip";
    // A failed download leaves nothing behind.
    auto discard = [&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    };

    files::Sha256Stream sha;
    std::string digest_hex;
    try {
        FILE* out = std::fopen(package.c_str(), "wb");
        if (!out) {
            throw AppUpdateError("下载更新失败，已保留当前版本。");
        }
        std::uint64_t received = 0;
        bool too_large = false;
        bool write_failed = false;
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.headers = {{"Accept", "*/*"}};
        request.proxy = use_system_proxy() ? http::Proxy::system : http::Proxy::direct;
        request.timeout_seconds = timeout_seconds;
        request.total_timeout_seconds = total_timeout_seconds;
        request.max_body_bytes = max_bytes;
        request.stop_flags = {cancel};
        request.require_secure = true;
        http::Sink sink;
        sink.on_data = [&](std::string_view bytes) {
            received += bytes.size();
            // The check comes before hashing and writing, so the chunk that crosses the limit is
            // not stored. With a limit of 100, chunks of 60 and 40 pass, and one more byte stops
            // the transfer.
            if (received > max_bytes) {
                too_large = true;
                throw AppUpdateError("更新包超过安全大小限制。");
            }
            sha.update(bytes);
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
                write_failed = true;
                throw AppUpdateError("下载更新失败，已保留当前版本。");
            }
        };
        http::Response response;
        try {
            response = http::perform(request, sink);
        } catch (const http::HttpError& e) {
            // The file handle has no owning object, so both catch paths close it before the outer
            // handler removes the folder.
            std::fclose(out);
            if (e.kind() == http::ErrorKind::too_large || too_large) {
                throw AppUpdateError("更新包超过安全大小限制。");
            }
            if (e.kind() == http::ErrorKind::insecure_url || e.kind() == http::ErrorKind::redirect) {
                throw AppUpdateError("更新包必须通过 HTTPS 下载。");
            }
            if (e.kind() == http::ErrorKind::cancelled) {
                throw AppUpdateError("已取消下载更新，当前版本保持不变。");
            }
            throw AppUpdateError("下载更新失败，已保留当前版本。");
        } catch (...) {
            std::fclose(out);
            throw;
        }
        // Closing flushes buffered bytes, so a full disk may show only now. It also comes before
        // the status test, because the throws below rely on the file being closed already.
        bool close_failed = std::fclose(out) != 0;
        if (response.status >= 400 || close_failed || write_failed) {
            throw AppUpdateError("下载更新失败，已保留当前版本。");
        }
        digest_hex = sha.hex();
        if (digest_hex != expected) {
            throw AppUpdateError("安装包校验失败，没有覆盖当前版本。");
        }
        try {
            // A matching SHA-256 shows only that the bytes are the ones the caller named; the
            // signature ties that digest to the holder of the signing key.
            verifier_->verify_digest(digest_hex, signature);
        } catch (const UpdateSignatureError& e) {
            throw AppUpdateError(e.what());
        }
    } catch (...) {
        discard();
        throw;
    }
    receipt_sha256_ = digest_hex;
    receipt_signature_ = signature;
    return package;
}

// The checks without side effects come first, so the canvas is not stopped when the receipt or the
// updater is missing. A throw before the copying starts leaves the package where it is; a failed
// copy removes it.
UpdateHandover AppUpdateService::prepare_handover(const fs::path& package_path) {
    if (receipt_sha256_.empty() || receipt_signature_.empty()) {
        throw AppUpdateError("更新包缺少已验证的下载凭证。");
    }
    fs::path updater = install_root_ / config::UPDATER_RELATIVE;
    std::error_code ec;
    if (!fs::is_regular_file(updater, ec)) {
        throw AppUpdateError("当前安装缺少独立更新器，不能安全覆盖主程序。");
    }
    std::string canvas_error;
    if (!stop_canvas(install_root_, canvas_error)) {
        throw AppUpdateError(canvas_error.empty() ? "画布后台未能安全停止，请关闭画布后重试更新。" : canvas_error);
    }
    // The updater path starts empty, and discard skips an empty path if the temporary folder
    // cannot be made.
    UpdateHandover handover{
        {}, fs::absolute(package_path), install_root_, receipt_sha256_, receipt_signature_};
    try {
        // The updater removes this folder after its run; its prefix tells it the folder is ours.
        const fs::path folder = files::make_private_temp_dir("zorv_updater_");
        // Recorded before the copy, so that discard finds the new folder when a later step here
        // throws.
        handover.updater = folder / updater.filename();
        fs::copy_file(updater, handover.updater, fs::copy_options::overwrite_existing);
        fs::last_write_time(handover.updater, fs::last_write_time(updater));
        fs::permissions(handover.updater, fs::perms::owner_all, fs::perm_options::add);
    } catch (const std::exception&) {
        discard(handover);
        throw AppUpdateError("无法启动独立更新器，当前版本未被修改。");
    }
    return handover;
}

void AppUpdateService::start_updater(const UpdateHandover& handover) {
    std::vector<std::string> args{
        "--archive",   handover.package.string(),  "--install-root", handover.install_root.string(),
        "--pid",       std::to_string(::getpid()), "--sha256",       handover.sha256,
        "--signature", handover.signature,
    };
    try {
        process::SpawnOptions options;
        options.working_dir = handover.updater.parent_path();
        process::spawn_detached(handover.updater, args, options);
    } catch (const Error&) {
        // Removes the package along with the updater copy, so another attempt needs a new
        // download.
        discard(handover);
        throw AppUpdateError("无法启动独立更新器，当前版本未被修改。");
    }
}

void AppUpdateService::discard(const UpdateHandover& handover) {
    // Only the two temporary folders this service made: the prefixes say so.
    for (const auto& [file, prefix] :
         {std::pair{handover.package, "zorvian_update_"}, std::pair{handover.updater, "zorv_updater_"}}) {
        const fs::path folder = file.parent_path();
        std::error_code ec;
        // rfind at position 0 is a starts-with test: "/tmp/zorvian_update_x1/update.zip" has the
        // parent "zorvian_update_x1" and loses that folder, while a package lying in a "Downloads"
        // folder is left alone.
        if (!file.empty() && folder.filename().string().rfind(prefix, 0) == 0) {
            fs::remove_all(folder, ec);
        }
    }
}

fs::path AppUpdateService::apply_zip(const fs::path& package_path) {
    start_updater(prepare_handover(package_path));
    // Set only when the updater was started: a throw from either step leaves the flag as it was.
    external_update_pending_ = true;
    return install_root_;
}

} // namespace zorvan
