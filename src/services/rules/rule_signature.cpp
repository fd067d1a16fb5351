/*
 * Builds the exact bytes that a rule pack's signature covers, checks the Ed25519 signature over
 * them, and keeps packs in a sealed file for the time they stay fresh. A verifier comes into being
 * only once a public key has loaded, so holding one means that signatures can be checked. The
 * cache and the verifier never call each other: storing a pack checks no signature, so
 * verification has to come first. Each cache operation loads the whole document under one
 * process-wide lock, and a store seals and writes it back before releasing that lock.
 */
#include "services/rules/rule_signature.h"

#include "core/config.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/files.h"
#include "core/json_text.h"
#include "platform/user_data_folder.h"


namespace zorvan {

namespace fs = std::filesystem;

namespace {

// The list decides what a signature protects; members outside it, such as "signature" itself, can
// change without voiding it. Adding or removing a name changes the payload and invalidates
// existing signatures. The order here is irrelevant because the payload is dumped sorted.
constexpr const char* SIGNED_MEMBERS[] = {"id",      "name",       "version", "sha256",
                                          "text",    "release_id", "channel", "sequence"};

constexpr const char* SIGNATURE_INVALID = "云端规则数字签名无效。";
constexpr const char* KEY_UNREADABLE = "规则验签公钥无法读取。";
constexpr const char* KEY_NOT_ED25519 = "规则验签公钥必须是 Ed25519。";
constexpr const char* CACHE_UNAVAILABLE = "正式规则缓存需要系统安全存储，但当前系统的安全存储不可用。";
constexpr const char* CACHE_SEAL_FAILED = "无法使用系统安全存储加密规则缓存。";

// Reading, and the read-modify-write of a store, run one at a time in the whole process: several
// services (each with its own cache object) may share the one file.
std::mutex g_cache_file_lock;

// Fallback for everything load_unlocked cannot use, so callers can index "entries" without
// checking it.
Json empty_document() { return Json{{"schema_version", 1}, {"entries", Json::object()}}; }

} // namespace

// An absent member is written as null, not left out, so the payload has the same eight keys for
// any input. A pack without "channel" therefore yields the same bytes as one with "channel": null,
// and a non-object yields eight nulls.
std::string canonical_rule_payload(const Json& pack) {
    Json payload = Json::object();
    for (const char* name : SIGNED_MEMBERS) {
        auto it = pack.is_object() ? pack.find(name) : pack.end();
        payload[name] = (pack.is_object() && it != pack.end()) ? *it : Json(nullptr);
    }
    return json_text::dumps(payload, json_text::Profile::compact_sorted);
}

// ---- verifier ---------------------------------------------------------------------------------------

struct RuleSignatureVerifier::Key {
    // Wrapped in Key so that the header needs no Ed25519 include; copies of a verifier share this
    // one key.
    ed25519::PublicKey key;
};

std::optional<RuleSignatureVerifier> RuleSignatureVerifier::from_default() {
    return from_path(config::resources_dir() / "rule_public_key.pem");
}

std::optional<RuleSignatureVerifier> RuleSignatureVerifier::from_path(const fs::path& path) {
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a folder or a path whose status
    // cannot be read also counts as "no key". A key file that exists but is damaged throws further
    // down.
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::string pem;
    try {
        pem = files::read_bytes(path);
    } catch (const std::exception&) {
        throw RuleSignatureError(KEY_UNREADABLE);
    }
    auto key = std::make_shared<Key>(Key{ed25519::PublicKey::from_pem(pem)});
    switch (key->key.status()) {
    case ed25519::LoadStatus::ok:
        return RuleSignatureVerifier(std::move(key));
    case ed25519::LoadStatus::not_ed25519:
        throw RuleSignatureError(KEY_NOT_ED25519);
    // Any other load status is refused too, so a status added later cannot produce a verifier by
    // accident.
    default:
        throw RuleSignatureError(KEY_UNREADABLE);
    }
}

// Returns a reference to the argument itself, so the caller's pack must outlive the result.
const Json& RuleSignatureVerifier::verify(const Json& pack) const {
    std::string signature_text;
    if (pack.is_object()) {
        auto it = pack.find("signature");
        if (it != pack.end() && it->is_string()) {
            signature_text = it->get<std::string>();
        } else if (it != pack.end() && !it->is_null()) {
            // A signature of another type is turned into its JSON text, for example 12 into "12",
            // and then goes through the same decoding and check as a string.
            signature_text = json_text::dumps(*it);
        }
    }
    auto signature = base64::decode_strict(signature_text);
    // The string_view carries its length, so the closing NUL of the context is kept; building the
    // string from a plain char pointer would stop before it and no signature would match.
    std::string message(RULE_SIGNING_CONTEXT);
    message += canonical_rule_payload(pack);
    if (!signature || !key_->key.verify(message, *signature)) {
        throw RuleSignatureError(SIGNATURE_INVALID);
    }
    return pack;
}

// ---- sealed cache ----------------------------------------------------------------------------------

std::shared_ptr<const data_protection::DataProtector> SignedRuleCache::default_protector() {
    try {
        return std::make_shared<const data_protection::DataProtector>(ENTROPY, RULE_CACHE_DESCRIPTION);
    } catch (const data_protection::DataProtectionError&) {
        throw RuleCacheError(CACHE_UNAVAILABLE);
    }
}

// The default protector is requested only when none is passed, so a test with its own protector
// does not depend on the system's secure storage. Otherwise its RuleCacheError leaves the
// constructor and no cache object exists.
SignedRuleCache::SignedRuleCache(std::optional<fs::path> path,
                                 std::shared_ptr<const data_protection::DataProtector> protector, Clock clock)
    : path_(path ? *path : user_data_folder::signed_rule_cache_file()),
      protector_(protector ? std::move(protector) : default_protector()),
      clock_(clock ? std::move(clock) : Clock([] { return utcnow(); })) {}

// The caller must hold g_cache_file_lock; taking it here would lock a non-recursive mutex twice.
// The result always has an object under "entries".
Json SignedRuleCache::load_unlocked() const {
    try {
        std::error_code ec;
        if (!fs::exists(path_, ec)) {
            return empty_document();
        }
        std::string plain = protector_->unprotect(files::read_bytes(path_));
        Json document = json_text::loads(plain);
        if (!document.is_object()) {
            return empty_document();
        }
        auto entries = document.find("entries");
        if (entries == document.end() || !entries->is_object()) {
            return empty_document();
        }
        return document;
    } catch (const std::exception&) {
        // A foreign, damaged or unreadable file is an empty cache; the next store replaces it.
        return empty_document();
    }
}

// Runs under the caller's lock, which also keeps two stores from using the one temporary name at
// once. "signed_rule_cache.bin" gets ".signed_rule_cache.bin.tmp" beside it.
void SignedRuleCache::save_unlocked(const Json& document) const {
    std::string blob;
    try {
        blob = protector_->protect(json_text::dumps(document, json_text::Profile::compact));
    } catch (const data_protection::DataProtectionError&) {
        throw RuleCacheError(CACHE_SEAL_FAILED);
    }
    fs::path temp = path_.parent_path() / ("." + path_.filename().string() + ".tmp");
    data_protection::write_private_file(path_, temp, blob);
}

// Entries without a readable time count as stale. The limit is inclusive: with the 12-hour
// lifetime, a pack cached at 08:00 is still fresh at exactly 20:00.
bool SignedRuleCache::fresh(const Json& entry) const {
    if (!entry.is_object()) {
        return false;
    }
    auto at = entry.find("cached_at");
    if (at == entry.end() || !at->is_string()) {
        return false;
    }
    auto cached = parse_time(at->get<std::string>());
    if (!cached) {
        return false;
    }
    // A time in the future counts as fresh.
    return clock_() - *cached <= std::chrono::duration_cast<std::chrono::microseconds>(CACHE_TTL);
}

Json SignedRuleCache::get(const std::string& channel, const std::string& rule_id,
                          const std::string& version) const {
    Json document;
    {
        std::lock_guard<std::mutex> guard(g_cache_file_lock);
        document = load_unlocked();
    }
    const Json& entries = document["entries"];
    // For channel "stable", id "r" and version "2" the keys are "stable:r:2" and then "stable:r:".
    // With an empty version the first key is already the latest key.
    std::vector<std::string> keys{channel + ":" + rule_id + ":" + version};
    if (!version.empty()) {
        keys.push_back(channel + ":" + rule_id + ":");
    }
    for (const auto& key : keys) {
        auto it = entries.find(key);
        if (it == entries.end() || !fresh(*it)) {
            continue;
        }
        auto pack = it->find("pack");
        if (pack == it->end() || !pack->is_object()) {
            continue;
        }
        // The latest key may hold another version than the one requested, so the pack's own
        // version decides.
        if (!version.empty() &&
            json_text::member_text(*pack, "version", json_text::Profile::compact) != version) {
            continue;
        }
        return *pack;
    }
    return Json::object();
}

// The lock spans load, change and save; releasing it in between would let a parallel store lose
// its entry. The latest key takes the pack stored last, whatever its version number.
void SignedRuleCache::put(const std::string& channel, const Json& pack) {
    std::lock_guard<std::mutex> guard(g_cache_file_lock);
    Json document = load_unlocked();
    Json entry{{"cached_at", iso_utc(clock_())}, {"pack", pack}};
    std::string id = json_text::member_text(pack, "id", json_text::Profile::compact);
    std::string version = json_text::member_text(pack, "version", json_text::Profile::compact);
    document["entries"][channel + ":" + id + ":" + version] = entry;
    document["entries"][channel + ":" + id + ":"] = entry;
    save_unlocked(document);
}

Json SignedRuleCache::list_packs(const std::string& channel) const {
    Json document;
    {
        std::lock_guard<std::mutex> guard(g_cache_file_lock);
        document = load_unlocked();
    }
    Json packs = Json::array();
    std::string prefix = channel + ":";
    for (const auto& [key, entry] : document["entries"].items()) {
        // Only latest keys end in a colon, so "stable:r:" is listed and "stable:r:2" skipped,
        // which keeps a pack from appearing twice.
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0 || key.back() != ':') {
            continue;
        }
        if (!fresh(entry)) {
            continue;
        }
        auto pack = entry.find("pack");
        if (pack == entry.end() || !pack->is_object()) {
            continue;
        }
        Json item = Json::object();
        // The rule text is left out of the listing, and a missing member becomes null.
        for (const char* name : {"id", "name", "version", "release_id", "channel", "sequence"}) {
            auto it = pack->find(name);
            item[name] = it != pack->end() ? *it : Json(nullptr);
        }
        packs.push_back(item);
    }
    return packs;
}

} // namespace zorvan
