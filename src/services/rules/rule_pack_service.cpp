/*
 * Finds rule packs, composes or fetches their text and pins the version a project first used.
 * ensure_lock is the centre: it reads the project's lock file, resolves the pack and writes a pin
 * when there is no usable one; load and get_pack go through it. In local mode the text is composed
 * from files under the root and stored in the pin. In cloud mode the pin holds version and digest,
 * and the text comes verified from memory, the service or the signed cache. Lock files decide;
 * rule_locks in the project manifest only mirrors them.
 */
#include "services/rules/rule_pack_service.h"

#include "core/config.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "services/project/project_manifest.h"

#include <algorithm>
#include <cstdlib>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

constexpr const char* SEPARATOR = "\n\n---\n\n";

using json_text::as_text;
using json_text::member_text;

// Expands just "~" and "~/...": "~/rules" becomes "rules" under the home directory, while
// "~name/rules" is taken as an ordinary relative path.
fs::path expand_and_resolve(const std::string& raw) {
    fs::path p;
    if (!raw.empty() && raw[0] == '~' && (raw.size() == 1 || raw[1] == '/')) {
        p = files::home_dir() / raw.substr(raw.size() > 1 ? 2 : 1);
    } else {
        p = raw;
    }
    return files::resolved_path(p);
}

// A missing, unreadable or non-object file gives an empty object, which the constructor reads as
// local mode and the "stable" channel.
Json read_release_settings() {
    try {
        Json data = json_text::loads(files::read_bytes(config::resources_dir() / "release.json"));
        return data.is_object() ? data : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Rule ids become lock-file names: only plain names are accepted.
bool safe_file_stem(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 200) {
        return false;
    }
    // The unsigned type matters: isalnum is undefined for negative values, which bytes of
    // non-ASCII text can be as plain char.
    for (unsigned char c : id) {
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// A failed read and bad encoding both end in RulePackError, so callers have one error type to
// handle.
std::string read_text_file(const fs::path& path) {
    std::string data;
    try {
        data = files::read_bytes(path);
    } catch (const std::exception&) {
        throw RulePackError("Cannot read rule file: " + path.string());
    }
    if (!text::is_valid_utf8(data)) {
        throw RulePackError("Cannot read rule file: " + path.string());
    }
    // Text files read with universal line endings.
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A lone "\r" and the pair "\r\n" each become one "\n": "a\r\nb\rc" gives "a\nb\nc".
        if (data[i] == '\r') {
            out += '\n';
            if (i + 1 < data.size() && data[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += data[i];
        }
    }
    return out;
}

// The rule_locks entry that mirrors a lock record: its version and time of pinning.
Json manifest_entry(const Json& record) {
    auto version = record.find("version");
    auto locked_at = record.find("locked_at");
    return Json{{"version", version != record.end() ? *version : Json(nullptr)},
                {"locked_at", locked_at != record.end() ? *locked_at : Json(nullptr)}};
}

// The rule_locks member a lock record is mirrored under: the record's id, else the pack it was read for.
std::string manifest_key(const Json& record, const std::string& rule_id) {
    auto id = record.find("id");
    return id != record.end() && id->is_string() && !id->get<std::string>().empty() ? id->get<std::string>()
                                                                                    : rule_id;
}

// rule_locks as the lock files in `folder` give it, in file-name order; files that are not a JSON object
// count as no pin, as they do when a pack is pinned.
Json manifest_locks_of_pins(const fs::path& folder) {
    std::vector<fs::path> pins;
    // Passed to the iterator's constructor so that a missing folder, as in a project without pins,
    // lists nothing instead of throwing. Advancing the iterator can still throw; the catch then
    // keeps the pins found so far.
    std::error_code ec;
    try {
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::error_code ec2;
            // Takes only names that lock_path can produce, so stray files do not reach the
            // manifest.
            if (entry.path().extension() == ".json" && safe_file_stem(entry.path().stem().string()) &&
                entry.is_regular_file(ec2)) {
                pins.push_back(entry.path());
            }
        }
    } catch (const fs::filesystem_error& e) {
        // The manifest mirrors the pins found; the pins themselves decide.
        log_failure("listing the rule pins", e);
    }
    // Directory order is unspecified; sorting keeps the result the same from run to run. When two
    // records carry the same id, the later file name wins.
    std::sort(pins.begin(), pins.end());
    Json locks = Json::object();
    for (const auto& pin : pins) {
        try {
            const Json record = json_text::loads(files::read_bytes(pin));
            if (record.is_object()) {
                locks[manifest_key(record, pin.stem().string())] = manifest_entry(record);
            }
        } catch (const std::exception&) {
            // An unreadable pin is refused where it is used; the manifest leaves it out.
        }
    }
    return locks;
}

} // namespace

fs::path RulePackService::default_root() {
    return config::resources_dir().parent_path() / "rule_packs";
}

RulePackService::RulePackService() : RulePackService(Options{}) {}

// The root comes from the options, else from the environment, else from the default folder.
RulePackService::RulePackService(Options options) {
    clock_ = options.clock ? std::move(options.clock) : std::function<UtcTime()>([] { return utcnow(); });
    const char* env = std::getenv(ENV_NAME);
    std::string env_dir = env ? std::string(env) : std::string();
    if (options.root) {
        root_ = expand_and_resolve(options.root->string());
    } else if (!env_dir.empty()) {
        root_ = expand_and_resolve(env_dir);
    } else {
        root_ = expand_and_resolve(default_root().string());
    }
    Json settings = read_release_settings();
    std::string mode = member_text(settings, "rules_mode");
    // Naming a root in either way also forces local mode, whatever rules_mode says.
    cloud_mode_ = !options.root && env_dir.empty() && text::to_lower(mode) == "cloud";
    std::string channel = member_text(settings, "rule_channel");
    rule_channel_ = channel.empty() ? "stable" : channel;
    client_ = options.client ? std::move(options.client) : std::make_shared<const ServiceApiClient>();
    // Both stay unset in local mode. The remote methods use the cache without checking it, so they
    // may be called only when cloud_mode_ is set.
    if (cloud_mode_) {
        rule_verifier_ =
            options.verifier ? std::move(options.verifier) : RuleSignatureVerifier::from_default();
        rule_cache_ = options.cache ? std::move(options.cache) : std::make_shared<SignedRuleCache>();
    }
}

// ---- catalog ----------------------------------------------------------------------------------------

Json RulePackService::_read_manifest() const {
    fs::path path = manifest_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        throw RulePackError("Rule manifest not found: " + path.string());
    }
    Json manifest;
    try {
        manifest = json_text::loads(files::read_bytes(path));
    } catch (const std::exception&) {
        throw RulePackError("Cannot read rule manifest: " + path.string());
    }
    auto packs = manifest.is_object() ? manifest.find("packs") : manifest.end();
    if (!manifest.is_object() || packs == manifest.end() || !packs->is_array()) {
        throw RulePackError("Rule manifest must contain a packs list.");
    }
    return manifest;
}

// Looks the id up in the catalog of the current mode and returns a copy, which get_pack then
// edits. Entries without a string id are passed over, and with duplicate ids the first wins.
Json RulePackService::_catalog_pack(const std::string& rule_id) {
    Json packs = cloud_mode_ ? _remote_catalog() : _read_manifest()["packs"];
    for (const auto& entry : packs) {
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string() && entry["id"] == rule_id) {
            return entry;
        }
    }
    throw RulePackError("Unknown rule pack: " + rule_id);
}

// Joins the original text and its overlays in manifest order, each trimmed, and ends with a
// newline: "A" and "B" give "A\n\n---\n\nB\n". Blank parts add no separator.
std::string RulePackService::_load_current(const Json& entry) const {
    std::vector<std::string> relative_paths{member_text(entry, "original_path")};
    auto overlays = entry.find("overlays");
    if (overlays != entry.end() && overlays->is_array()) {
        for (const auto& overlay : *overlays) {
            if (!overlay.is_object()) {
                continue;
            }
            auto active = overlay.find("active");
            // An overlay without this member counts as active; one that has it needs the boolean
            // true, so false, 1 and "true" all leave it out.
            if (active != overlay.end() && !(active->is_boolean() && active->get<bool>())) {
                continue;
            }
            relative_paths.push_back(member_text(overlay, "path"));
        }
    }
    std::string composed;
    for (const auto& relative : relative_paths) {
        // An absolute path in the manifest replaces root_ in this join, so it is the check below
        // that refuses one pointing elsewhere.
        fs::path candidate = root_ / relative;
        // Compared component by component on resolved paths, so "../rules_evil" or a link out of the
        // folder never passes as being inside it.
        if (!files::is_inside(root_, candidate)) {
            throw RulePackError("Rule path escapes configured root: " + relative);
        }
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(candidate, ec);
        std::string part = text::trim(read_text_file(ec ? candidate : resolved));
        if (part.empty()) {
            continue;
        }
        if (!composed.empty()) {
            composed += SEPARATOR;
        }
        composed += part;
    }
    return composed + "\n";
}

// ---- pins -------------------------------------------------------------------------------------------

fs::path RulePackService::lock_path(const ProjectContext& ctx, const std::string& rule_id) const {
    // Checked before the path is built, so an id such as "a/b" never reaches the file system.
    if (!safe_file_stem(rule_id)) {
        throw RulePackError("Unknown rule pack: " + rule_id);
    }
    return ctx.root / LOCK_DIR / (rule_id + ".json");
}

// Gives null when the file is missing, unreadable, not JSON or not an object; ensure_lock treats
// null as not pinned.
Json RulePackService::read_lock_file(const ProjectContext& ctx, const std::string& rule_id) const {
    try {
        Json record = json_text::loads(files::read_bytes(lock_path(ctx, rule_id)));
        return record.is_object() ? record : Json();
    } catch (const RulePackError&) {
        // A refused id must not pass for a missing pin, so this error is let through ahead of the
        // general catch.
        throw;
    } catch (const std::exception&) {
        return Json();
    }
}

void RulePackService::write_lock_file(const ProjectContext& ctx, const std::string& rule_id,
                                      const Json& record) const {
    // Replaced whole, never rewritten in place: a lock file cut short by a crash would read as absent and
    // pin the pack again at whatever version is current.
    files::atomic_write_json(lock_path(ctx, rule_id), record);
}

void RulePackService::record_manifest_lock(const ProjectContext& ctx, const std::string& rule_id,
                                           const Json& record) const {
    // A manifest that cannot be opened or read is left alone; one that can is changed through the
    // manifest's own atomic write under its per-project lock, and only when its entry differs.
    try {
        ProjectManifest::read(ctx.root);
    } catch (const std::exception&) {
        return;
    }
    ProjectManifest::update(ctx.root, [&](Json& manifest) {
        auto locks = manifest.find("rule_locks");
        // A missing or wrongly typed member is replaced first, because indexing by key below needs
        // an object.
        if (locks == manifest.end() || !locks->is_object()) {
            manifest["rule_locks"] = Json::object();
        }
        manifest["rule_locks"][manifest_key(record, rule_id)] = manifest_entry(record);
    });
}

// Serves pins that already existed. A fresh pin goes to record_manifest_lock directly, so there a
// failing manifest update reaches the caller.
void RulePackService::complete_manifest_lock(const ProjectContext& ctx, const std::string& rule_id,
                                             const Json& record) const {
    // The pin stands already; its mirror is for people who read the manifest, so a manifest that cannot
    // be written now never keeps the pinned pack from being used.
    try {
        record_manifest_lock(ctx, rule_id, record);
    } catch (const std::exception& e) {
        // Settled at the next opening.
        log_failure("mirroring a rule pin in the manifest", e);
    }
}

// Rebuilds the mirror from the lock files: entries without a pin disappear and the others are
// refreshed. With entries b and x and pins a and b, the result is b, then a.
void RulePackService::settle_manifest_locks(const ProjectContext& ctx) {
    try {
        ProjectManifest::read(ctx.root);
    } catch (const std::exception&) {
        return;
    }
    ProjectManifest::update(ctx.root, [&](Json& manifest) {
        // Read under the manifest's lock: a pin of this process that lands meanwhile mirrors itself after.
        const Json mirrored = manifest_locks_of_pins(ctx.root / LOCK_DIR);
        auto locks = manifest.find("rule_locks");
        const bool has_object = locks != manifest.end() && locks->is_object();
        // There is nothing to mirror or correct, so the manifest does not gain an empty member.
        if (!has_object && mirrored.empty()) {
            return;
        }
        // Entries keep their places; entries of new pins come last, in file-name order.
        Json settled = Json::object();
        if (has_object) {
            for (auto it = locks->begin(); it != locks->end(); ++it) {
                auto pin = mirrored.find(it.key());
                if (pin != mirrored.end()) {
                    settled[it.key()] = *pin;
                }
            }
        }
        for (auto it = mirrored.begin(); it != mirrored.end(); ++it) {
            if (!settled.contains(it.key())) {
                settled[it.key()] = it.value();
            }
        }
        manifest["rule_locks"] = std::move(settled);
    });
}

// Local mode returns the pin itself, text included, so later edits of the rule files do not reach
// a pinned project. Cloud mode returns the resolved pack, since its pin holds no text.
Json RulePackService::ensure_lock(const ProjectContext& ctx, const std::string& rule_id) {
    Json record = read_lock_file(ctx, rule_id);
    if (!cloud_mode_) {
        // A record without text, such as one written in cloud mode, does not count as a local pin
        // and is replaced below.
        if (record.is_object() && !member_text(record, "text").empty()) {
            complete_manifest_lock(ctx, rule_id, record);
            return record;
        }
        Json entry = _catalog_pack(rule_id);
        std::string text = _load_current(entry);
        std::string version = member_text(entry, "version");
        Json fresh{{"id", rule_id},
                   {"name", entry.contains("name") ? entry["name"] : Json(rule_id)},
                   {"version", version.empty() ? "unknown" : version},
                   {"locked_at", iso_utc(now())},
                   {"text", text}};
        // The lock file goes first because it decides. If the manifest update then throws, the
        // next call finds the pin and completes the mirror.
        write_lock_file(ctx, rule_id, fresh);
        record_manifest_lock(ctx, rule_id, fresh);
        return fresh;
    }
    // Without a pin the version is empty and the service chooses; a pinned version is asked for by
    // name and the pack received must match it.
    std::string version = record.is_object() ? member_text(record, "version") : "";
    Json pack = _remote_resolve(rule_id, version);
    // An existing pin is not rewritten, so its version and time of pinning stay.
    if (!record.is_object()) {
        Json cloud{{"id", pack.contains("id") ? pack["id"] : Json(rule_id)},
                   {"name", pack.contains("name") ? pack["name"] : Json(nullptr)},
                   {"version", pack.contains("version") ? pack["version"] : Json(nullptr)},
                   {"sha256", pack.contains("sha256") ? pack["sha256"] : Json(nullptr)},
                   {"locked_at", iso_utc(now())},
                   {"source", "cloud"}};
        write_lock_file(ctx, rule_id, cloud);
        record_manifest_lock(ctx, rule_id, cloud);
    } else {
        complete_manifest_lock(ctx, rule_id, record);
    }
    return pack;
}

// The catalog is searched first, so an unknown id throws before anything is pinned. The pinned
// version then replaces the catalog's, while members such as the name stay as the catalog has them
// now.
Json RulePackService::get_pack(const std::string& rule_id, const ProjectContext& ctx) {
    Json entry = _catalog_pack(rule_id);
    Json locked = ensure_lock(ctx, rule_id);
    std::string version = member_text(locked, "version");
    if (!version.empty()) {
        entry["version"] = locked["version"];
    }
    entry["locked"] = true;
    return entry;
}

// The first use of a pack pins it as a side effect. The result is empty when the pack has no
// string text.
std::string RulePackService::load(const std::string& rule_id, const ProjectContext& ctx) {
    Json locked = ensure_lock(ctx, rule_id);
    auto it = locked.find("text");
    return (it != locked.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// ---- cloud ------------------------------------------------------------------------------------------

Json RulePackService::_remote_catalog() {
    Json reply;
    try {
        reply = client_->list_rule_packs(rule_channel_);
    } catch (const ServiceApiError& e) {
        // The cached list stands in only when the request fails; with none cached, the service's
        // own message is passed on. A malformed reply does not fall back to it.
        Json cached = rule_cache_->list_packs(rule_channel_);
        if (!cached.empty()) {
            return cached;
        }
        throw RulePackError(e.what());
    }
    auto packs = reply.find("packs");
    if (packs == reply.end() || !packs->is_array()) {
        throw RulePackError("云端规则清单格式不正确。");
    }
    Json out = Json::array();
    for (const auto& item : *packs) {
        if (item.is_object()) {
            out.push_back(item);
        }
    }
    return out;
}

// Identity, channel, digest and signature are checked in that order, and the first mismatch
// throws. Replies and cached packs both pass through here before they are returned.
void RulePackService::_verify_signed_pack(const Json& pack, const std::string& rule_id,
                                          const std::string& version) const {
    if (!rule_verifier_) {
        throw RulePackError("正式客户端缺少规则验签公钥。");
    }
    // A validly signed pack of another id, or of another version than the one pinned, must never stand in
    // for the pack asked for.
    if (member_text(pack, "id") != rule_id || (!version.empty() && member_text(pack, "version") != version)) {
        throw RulePackError("云端规则与所请求的规则包或版本不一致。");
    }
    if (member_text(pack, "channel") != rule_channel_) {
        throw RulePackError("云端规则通道与正式客户端不一致。");
    }
    // Lower-cased so that the same digest in capitals still matches. A missing digest is refused,
    // not skipped.
    std::string digest = text::to_lower(member_text(pack, "sha256"));
    std::string body = member_text(pack, "text");
    if (digest.empty() || digest != files::sha256_hex(body)) {
        throw RulePackError("云端规则内容摘要不一致。");
    }
    try {
        rule_verifier_->verify(pack);
    } catch (const RuleSignatureError&) {
        throw RulePackError("云端规则数字签名无效。");
    }
}

Json RulePackService::_remote_resolve(const std::string& rule_id, const std::string& version) {
    const auto key = std::make_pair(rule_id, version);
    const auto ttl = std::chrono::duration_cast<std::chrono::microseconds>(CACHE_TTL);
    {
        // Held for the lookup but not for the request below, so a slow service does not block
        // other threads. Two threads may then fetch the same pack, and the later one overwrites
        // the entry.
        std::lock_guard<std::mutex> guard(memory_lock_);
        auto it = memory_.find(key);
        // Packs in memory were verified before they were stored, so they are returned without
        // another check. An entry exactly as old as the limit still counts.
        if (it != memory_.end() && now() - it->second.first <= ttl) {
            return it->second.second;
        }
    }
    Json reply;
    try {
        reply = client_->resolve_rule_pack(rule_id, version, rule_channel_);
    } catch (const ServiceApiError& e) {
        // A pack from the cache is verified like a reply. It is not put in memory, so the next
        // call tries the service again.
        Json cached = rule_cache_->get(rule_channel_, rule_id, version);
        if (cached.is_object() && !cached.empty()) {
            _verify_signed_pack(cached, rule_id, version);
            return cached;
        }
        throw RulePackError(e.what());
    }
    auto pack_it = reply.find("pack");
    if (pack_it == reply.end() || !pack_it->is_object() || !pack_it->contains("text") ||
        !(*pack_it)["text"].is_string() || member_text(*pack_it, "text").empty()) {
        throw RulePackError("云端规则内容格式不正确。");
    }
    Json pack = *pack_it;
    // Must come before both stores below, so that a pack failing verification enters neither
    // memory nor the cache.
    _verify_signed_pack(pack, rule_id, version);
    {
        std::lock_guard<std::mutex> guard(memory_lock_);
        UtcTime at = now();
        // Stored under the version asked for and the version received: a request with "" answered
        // by "1.4" fills both keys, so once the project is pinned to "1.4" the next call finds the
        // pack in memory.
        memory_[key] = {at, pack};
        memory_[std::make_pair(rule_id, member_text(pack, "version"))] = {at, pack};
    }
    try {
        rule_cache_->put(rule_channel_, pack);
    } catch (const RuleCacheError&) {
        throw RulePackError("无法安全保存云端规则缓存，已停止本次生成。");
    }
    return pack;
}

} // namespace zorvan
