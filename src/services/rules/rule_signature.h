#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/utc_time.h"
#include "platform/data_protection.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Signed cloud rule packs: the canonical signed form, the Ed25519 verifier and the sealed per-user cache
// that keeps verified packs usable for a while when the vendor service cannot be reached.
namespace zorvan {

class RuleSignatureError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class RuleCacheError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// 17 printable ASCII characters and one NUL, in front of every signed rule payload.
inline constexpr std::string_view RULE_SIGNING_CONTEXT{"pelmora-rule-pack\0", 18};
inline constexpr std::chrono::hours CACHE_TTL{12};
// Bound into the sealed cache (30 ASCII characters).
inline constexpr const char* ENTROPY = "Pelmora signed rule cache v1.0";
inline constexpr const char* RULE_CACHE_DESCRIPTION = "Zorv signed rule cache";

// The eight signed members of a pack, sorted, compact, minimally escaped, as UTF-8.
std::string canonical_rule_payload(const Json& pack);

class RuleSignatureVerifier {
public:
    // "rule_public_key.pem" in the resources folder; nullopt when the file does not exist.
    static std::optional<RuleSignatureVerifier> from_default();
    // nullopt when `path` is not an existing file; RuleSignatureError when it cannot be read or parsed,
    // or holds no Ed25519 key.
    static std::optional<RuleSignatureVerifier> from_path(const std::filesystem::path& path);

    // The pack unchanged when its signature holds; RuleSignatureError otherwise.
    const Json& verify(const Json& pack) const;

private:
    struct Key;
    explicit RuleSignatureVerifier(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

// The sealed cache file "signed_rule_cache.bin" in the per-user folder.
class SignedRuleCache {
public:
    using Clock = std::function<UtcTime()>;

    // Without a protector the per-user data protection is used; RuleCacheError when it is unavailable.
    explicit SignedRuleCache(std::optional<std::filesystem::path> path = std::nullopt,
                             std::shared_ptr<const data_protection::DataProtector> protector = nullptr,
                             Clock clock = nullptr);

    // A copy of a fresh cached pack, or an empty object.
    Json get(const std::string& channel, const std::string& rule_id, const std::string& version = "") const;
    // Stores a pack under its version key and its latest key. RuleCacheError when sealing fails;
    // file-system errors pass unchanged.
    void put(const std::string& channel, const Json& pack);
    // The fresh catalog of a channel (from the latest keys, in the document's order).
    Json list_packs(const std::string& channel) const;

    const std::filesystem::path& path() const { return path_; }

    // The data protection used by default; RuleCacheError when the system offers none.
    static std::shared_ptr<const data_protection::DataProtector> default_protector();

private:
    Json load_unlocked() const;
    void save_unlocked(const Json& document) const;
    bool fresh(const Json& entry) const;

    std::filesystem::path path_;
    std::shared_ptr<const data_protection::DataProtector> protector_;
    Clock clock_;
};

} // namespace zorvan
