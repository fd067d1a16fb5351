/*
 * Exercises RulePackService in its two modes: a local folder with a manifest, and a cloud service
 * played by a fake vendor server. Both fixtures set up a temporary project and a service()
 * factory, so a test can ask for a pack, change the source, clock or key, and ask again with a
 * service that remembers nothing. Outcomes are read in three places: the returned pack or text,
 * the pin under cache/rule_locks, and its mirror under rule_locks in the project manifest.
 * Failures are compared by the exact text of RulePackError. The last test runs on the rule folder
 * shipped with the program.
 */
#include "core/config.h"
#include "core/files.h"
#include "core/json_text.h"
#include "fakes/fake_vendor_service.h"
#include "services/rules/rule_pack_service.h"
#include "support/test_support.h"
#include "vendor_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zorvan;
using test::EnvGuard;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Turns the expected exception into a string that can be compared. The marker returned when
// nothing is thrown matches no real message, so a call that wrongly succeeds fails the comparison.
// An unrelated exception type passes through and fails the test.
std::string rule_pack_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RulePackError& e) {
        return e.what();
    }
    return "<no RulePackError>";
}

Json read_json(const fs::path& p) { return json_text::loads(files::read_bytes(p)); }

void write_json(const fs::path& p, const Json& j) { files::write_bytes(p, json_text::dumps(j, json_text::Profile::pretty)); }

} // namespace

// Local-mode fixture. Members are initialised in declaration order, and rules and ctx are built
// from dir, so dir has to stay first.
class LocalRulePacks : public ::testing::Test {
protected:
    TempDir dir;
    fs::path rules = dir / "rules";
    ProjectContext ctx{"PRJ_000000000001", "测试项目", dir / "project", dir / "project" / "project.db"};
    // Keeps the folder variable unset during the test, so a value from the calling shell cannot
    // steer the mode or the folder.
    EnvGuard no_env{RulePackService::ENV_NAME, std::nullopt};

    void SetUp() override {
        fs::create_directories(rules);
        write_json(ctx.root / "manifest.json", Json{{"project_id", ctx.project_id}, {"name", ctx.name}});
        // The rule files differ on purpose in outer blanks, tabs, CRLF line ends and a trailing
        // ideographic space (U+3000). The last is three bytes in UTF-8, so a trim that knows only
        // ASCII blanks would leave it in the composed text.
        files::write_bytes(rules / "main.md", "\n  主规则：保持原著事实。  \n\n");
        files::write_bytes(rules / "off.md", "关闭的覆盖层");
        files::write_bytes(rules / "on.md", "默认启用的覆盖层\r\n第二行");
        files::write_bytes(rules / "explicit.md", "\t明确启用\u3000");
        files::write_bytes(rules / "blank.md", " \n\t ");
        manifest(Json::array({entry("novel_to_manga_self_check", "1.0")}));
    }

    // The overlays cover the states of the active flag: false drops the file, an absent flag
    // counts as active, and true keeps it. blank.md is active but holds only white space. owner is
    // an extra key that must survive into the returned pack.
    static Json entry(const std::string& id, const std::string& version) {
        return Json{{"id", id},
                    {"name", "自检规则"},
                    {"version", version},
                    {"original_path", "main.md"},
                    {"overlays", Json::array({{{"path", "off.md"}, {"active", false}},
                                              {{"path", "on.md"}},
                                              {{"path", "blank.md"}},
                                              {{"path", "explicit.md"}, {"active", true}}})},
                    {"owner", "studio"}};
    }
    void manifest(const Json& packs) { write_json(rules / "manifest.json", Json{{"packs", packs}}); }
    // Builds a new service on the same folder, so what a test sees after editing files cannot come
    // from the memory of an earlier instance.
    RulePackService service() {
        RulePackService::Options o;
        o.root = rules;
        return RulePackService(std::move(o));
    }
};

TEST_F(LocalRulePacks, ComposesOverlaysAndPinsTheTextForTheProject) {
    RulePackService svc = service();
    EXPECT_FALSE(svc.cloud_mode());
    Json pack = svc.get_pack("novel_to_manga_self_check", ctx);
    EXPECT_EQ(pack["version"], "1.0");
    EXPECT_EQ(pack["locked"], true);
    EXPECT_EQ(pack["owner"], "studio"); // further keys carried along
    // main.md, on.md and explicit.md are trimmed, joined by a "---" line between blank lines, and
    // closed with one newline. off.md is inactive and blank.md trims to nothing, so neither leaves
    // an empty section or a doubled separator.
    const std::string expected = "主规则：保持原著事实。\n\n---\n\n默认启用的覆盖层\n第二行\n\n---\n\n明确启用\n";
    EXPECT_EQ(svc.load("novel_to_manga_self_check", ctx), expected);

    fs::path lock = ctx.root / "cache/rule_locks/novel_to_manga_self_check.json";
    Json record = read_json(lock);
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) {
        keys.push_back(k);
    }
    // Comparing vectors fixes the key order as well as the set of keys. It also shows that further
    // catalog keys such as owner are not copied into the pin.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "locked_at", "text"}));
    EXPECT_EQ(record["text"], expected);
    EXPECT_NE(record["locked_at"].get<std::string>().find("+00:00"), std::string::npos);
    Json project_manifest = read_json(ctx.root / "manifest.json");
    EXPECT_EQ(project_manifest["name"], ctx.name);
    // The mirror repeats only version and time; the rule text lives in the pin. The time must be
    // the very same string as in the pin, because the two are compared on later use.
    EXPECT_EQ(project_manifest["rule_locks"]["novel_to_manga_self_check"],
              (Json{{"version", "1.0"}, {"locked_at", record["locked_at"]}}));

    // Later edits of the folder never reach the pinned project.
    files::write_bytes(rules / "main.md", "新规则");
    // Text and version both change, so a service that consulted the folder instead of the pin
    // would show itself by returning 2.0 or the new text.
    manifest(Json::array({entry("novel_to_manga_self_check", "2.0")}));
    RulePackService again = service();
    EXPECT_EQ(again.get_pack("novel_to_manga_self_check", ctx)["version"], "1.0");
    EXPECT_EQ(again.load("novel_to_manga_self_check", ctx), expected);
    // Removing the entry makes the catalog lookup fail, the pinned text stays.
    manifest(Json::array());
    // get_pack goes through the catalog even for a pinned project and so fails once the entry is
    // gone, while load is served from the pin alone.
    EXPECT_EQ(rule_pack_error_of([&] { again.get_pack("novel_to_manga_self_check", ctx); }),
              "Unknown rule pack: novel_to_manga_self_check");
    EXPECT_EQ(again.load("novel_to_manga_self_check", ctx), expected);
}

TEST_F(LocalRulePacks, DamagedLockIsReplacedAndWhiteSpaceOnlyPackGivesNewline) {
    // An empty version and an absent overlays key are both accepted: the version is then reported
    // and pinned as "unknown", and the text consists of the original file only.
    Json e = entry("asset_extraction", "");
    e["original_path"] = "blank.md";
    e.erase("overlays");
    manifest(Json::array({e}));
    // A pin that does not parse is treated as if there were none: the pack is composed again and
    // the file overwritten, with no error for the caller.
    files::write_bytes(ctx.root / "cache/rule_locks/asset_extraction.json", "{not json");
    RulePackService svc = service();
    EXPECT_EQ(svc.get_pack("asset_extraction", ctx)["version"], "unknown");
    // The text trims to nothing but the closing newline is still added, so the result is one
    // newline and not an empty string.
    EXPECT_EQ(svc.load("asset_extraction", ctx), "\n");
    EXPECT_EQ(read_json(ctx.root / "cache/rule_locks/asset_extraction.json")["version"], "unknown");
}

TEST_F(LocalRulePacks, PathsLeavingTheFolderAreRefused) {
    // The sibling folder's name starts with "rules", so a check that only compared path strings by
    // prefix would let ../rules_evil/x.md through.
    fs::create_directories(dir / "rules_evil");
    files::write_bytes(dir / "rules_evil" / "x.md", "外部规则");
    files::write_bytes(dir / "outside.md", "外部规则");
    // The link itself lies inside the folder and only its target is outside, so links have to be
    // resolved before the path is compared with the root.
    fs::create_symlink(dir / "outside.md", rules / "link.md");
    for (std::string bad : std::vector<std::string>{"../outside.md", "../rules_evil/x.md", (dir / "outside.md").string(),
                                                    "link.md"}) {
        Json e = entry("asset_extraction", "1");
        e["overlays"] = Json::array({{{"path", bad}}});
        manifest(Json::array({e}));
        // The message quotes the path as the manifest spells it, not the resolved one.
        EXPECT_EQ(rule_pack_error_of([&] { service().load("asset_extraction", ctx); }),
                  "Rule path escapes configured root: " + bad);
        // The refusal has to come before the pin is written, since a pin left behind would be used
        // by the next load.
        EXPECT_FALSE(fs::exists(ctx.root / "cache/rule_locks/asset_extraction.json"));
    }
    Json missing = entry("asset_extraction", "1");
    // "sub" does not exist, yet "sub/../gone.md" reduces to gone.md inside the root. The path
    // therefore passes the folder check and fails later, as a file that cannot be read.
    missing["original_path"] = "sub/../gone.md";
    manifest(Json::array({missing}));
    EXPECT_EQ(rule_pack_error_of([&] { service().load("asset_extraction", ctx); }),
              "Cannot read rule file: " + (fs::canonical(rules) / "gone.md").string());
}

TEST_F(LocalRulePacks, ManifestFailuresAndEnvironmentFolder) {
    // Error messages name the resolved folder, so the expected path is made canonical too; a
    // temporary folder may itself sit behind a link.
    fs::path path = fs::canonical(rules) / "manifest.json";
    files::write_bytes(path, "[1,");
    // The manifest is read before the id is looked up, so the unknown id "x" yields the manifest
    // error and not "Unknown rule pack".
    EXPECT_EQ(rule_pack_error_of([&] { service().get_pack("x", ctx); }), "Cannot read rule manifest: " + path.string());
    // This is valid JSON with the right key, but packs is an object where a list is needed, which
    // has a message of its own.
    files::write_bytes(path, R"({"packs": {}})");
    EXPECT_EQ(rule_pack_error_of([&] { service().get_pack("x", ctx); }), "Rule manifest must contain a packs list.");
    fs::remove(path);
    EXPECT_EQ(rule_pack_error_of([&] { service().get_pack("x", ctx); }), "Rule manifest not found: " + path.string());

    // The environment folder means local mode even when the installation says cloud.
    manifest(Json::array({entry("asset_extraction", "7")}));
    TempDir resources;
    // Asks for cloud mode, so the block below passes only if the folder variable takes precedence
    // over the release setting.
    files::write_bytes(resources / "release.json", R"({"rules_mode": "CLOUD"})");
    config::set_resources_dir_for_tests(resources.path());
    {
        EnvGuard env(RulePackService::ENV_NAME, rules.string());
        // Built without Options, so the root can only come from the environment variable.
        RulePackService svc;
        EXPECT_FALSE(svc.cloud_mode());
        EXPECT_EQ(svc.root(), fs::canonical(rules));
        EXPECT_EQ(svc.get_pack("asset_extraction", ctx)["version"], "7");
    }
    // Takes back the override, which is not tied to this test's objects and would otherwise reach
    // the tests that run later.
    config::set_resources_dir_for_tests({});
}

// A pin whose mirror in the project manifest is missing or stale (a pin cut short between its two writes)
// is mirrored by its next use; the pin itself stays as it is, and a manifest in step is not rewritten.
TEST_F(LocalRulePacks, UseCompletesTheManifestMirrorOfAPinInPlace) {
    const std::string id = "novel_to_manga_self_check";
    const fs::path project_manifest = ctx.root / "manifest.json";
    const fs::path pin = ctx.root / "cache/rule_locks" / (id + ".json");
    // This first load writes both pin and mirror. The loop then spoils only the mirror, so the
    // pin's bytes serve as the reference throughout.
    const std::string text = service().load(id, ctx);
    const std::string pin_bytes = files::read_bytes(pin);
    const Json mirror{{"version", "1.0"}, {"locked_at", read_json(pin)["locked_at"]}};
    // Three ways to be out of step: no rule_locks key, a rule_locks object without this id, and an
    // entry with an older version and time. Each must end up equal to the values in the pin.
    const std::vector<std::optional<Json>> out_of_step{
        std::nullopt, Json::object(), Json{{id, {{"version", "0.9"}, {"locked_at", "2020-01-01T00:00:00+00:00"}}}}};
    for (const auto& locks : out_of_step) {
        Json m = read_json(project_manifest);
        m.erase("rule_locks");
        if (locks) {
            m["rule_locks"] = *locks;
        }
        write_json(project_manifest, m);
        EXPECT_EQ(service().load(id, ctx), text);
        const Json after = read_json(project_manifest);
        EXPECT_EQ(after["rule_locks"][id], mirror) << m.dump();
        EXPECT_EQ(after["name"], ctx.name);
        // Comparing bytes also catches a rewrite that changed nothing but locked_at.
        EXPECT_EQ(files::read_bytes(pin), pin_bytes);
    }
    struct stat before {};
    struct stat after {};
    ASSERT_EQ(::stat(project_manifest.c_str(), &before), 0);
    // The last round of the loop left pin and mirror in step, so this use has nothing to write.
    service().get_pack(id, ctx);
    ASSERT_EQ(::stat(project_manifest.c_str(), &after), 0);
    // Replacing a file by renaming a new one over it changes the inode, so an equal st_ino shows
    // that no such write took place.
    EXPECT_EQ(after.st_ino, before.st_ino); // not replaced
}

// ---- cloud mode -----------------------------------------------------------------------------------

class CloudRulePacks : public ::testing::Test {
protected:
    TempDir dir;
    // Plays the installation's resource folder: release.json selects the mode and the PEM file
    // holds the key that pack signatures are checked against.
    TempDir resources;
    test::FakeVendorService fake;
    test::TestRuleSigner signer;
    EnvGuard no_env{RulePackService::ENV_NAME, std::nullopt};
    ProjectContext ctx{"PRJ_000000000002", "云端项目", dir / "project", dir / "project" / "project.db"};
    // Handed to the memory protector as shared key storage, so sealed data written during a test
    // can be opened again by services built later in it.
    std::shared_ptr<std::optional<std::string>> user_key = std::make_shared<std::optional<std::string>>();
    // Held by pointer because service() copies the pointer into its clocks. Advancing *now
    // therefore also moves time for services that already exist.
    std::shared_ptr<UtcTime> now = std::make_shared<UtcTime>(utcnow());
    std::shared_ptr<const data_protection::DataProtector> protector = test::memory_protector(user_key);
    bool with_key = true;

    void SetUp() override {
        // The mixed-case "Cloud" still selects cloud mode, so letter case does not matter in this
        // setting.
        files::write_bytes(resources / "release.json", R"({"rules_mode": "Cloud", "rule_channel": ""})");
        signer.write_public_pem(resources / "rule_public_key.pem");
        config::set_resources_dir_for_tests(resources.path());
        write_json(ctx.root / "manifest.json", Json{{"project_id", ctx.project_id}});
        fake.add_pack(signer.make_pack("asset_extraction", "1", "资产规则 v1"));
        fake.add_pack(signer.make_pack("asset_extraction", "2", "资产规则 v2"));
    }
    // TearDown also runs after a failed ASSERT, so the resource override does not carry over into
    // other tests.
    void TearDown() override { config::set_resources_dir_for_tests({}); }

    RulePackService service() {
        RulePackService::Options o;
        o.client = std::make_shared<const ServiceApiClient>(fake.base_url(), 5.0, [] { return false; });
        auto clock = now;
        // Cache and service must share one clock, as their twelve-hour limits are tested together.
        // Each call opens the same sealed file with empty memory, which imitates a restart of the
        // program.
        o.cache = std::make_shared<SignedRuleCache>(dir / "signed_rule_cache.bin", protector,
                                                    [clock] { return *clock; });
        o.clock = [clock] { return *clock; };
        return RulePackService(std::move(o));
    }
};

TEST_F(CloudRulePacks, PinsTheVersionAndReusesResolutionWithinTwelveHours) {
    RulePackService svc = service();
    ASSERT_TRUE(svc.cloud_mode());
    EXPECT_EQ(svc.rule_channel(), "stable");
    Json pack = svc.get_pack("asset_extraction", ctx);
    EXPECT_EQ(pack["version"], "2");
    EXPECT_EQ(pack["locked"], true);
    EXPECT_EQ(svc.load("asset_extraction", ctx), "资产规则 v2");
    Json lock = read_json(ctx.root / "cache/rule_locks/asset_extraction.json");
    EXPECT_EQ(lock["source"], "cloud");
    EXPECT_EQ(lock["version"], "2");
    // Unlike a local pin, a cloud pin holds no text. load has to get the pinned version from
    // memory, from the sealed cache or from the service.
    EXPECT_FALSE(lock.contains("text"));
    EXPECT_EQ(read_json(ctx.root / "manifest.json")["rule_locks"]["asset_extraction"]["version"], "2");
    // get_pack resolved the pack in order to pin it, and load reused that result. The catalog was
    // asked once, by get_pack alone.
    EXPECT_EQ(fake.count("/v1/rules/resolve"), 1);
    EXPECT_EQ(fake.count("/v1/rules/catalog"), 1);
    *now += std::chrono::hours(12);
    svc.get_pack("asset_extraction", ctx);
    // An age of exactly twelve hours still counts as fresh, so the resolve count stays at 1, while
    // get_pack asks for the catalog again and moves that count from 1 to 2.
    EXPECT_EQ(fake.count("/v1/rules/resolve"), 1);
    EXPECT_EQ(fake.count("/v1/rules/catalog"), 2);
    *now += std::chrono::seconds(1);
    svc.load("asset_extraction", ctx);
    // One second past the limit the remembered pack no longer counts, and load resolves it again,
    // from 1 to 2.
    EXPECT_EQ(fake.count("/v1/rules/resolve"), 2);

    // A newer version on the service does not move the pinned project.
    fake.add_pack(signer.make_pack("asset_extraction", "3", "资产规则 v3"));
    // A new service has no memory of earlier requests, so the version it asks for has to come from
    // the pin.
    EXPECT_EQ(service().load("asset_extraction", ctx), "资产规则 v2");
}

TEST_F(CloudRulePacks, UseCompletesTheManifestMirrorOfAPinInPlace) {
    service().load("asset_extraction", ctx);
    const fs::path pin = ctx.root / "cache/rule_locks/asset_extraction.json";
    const std::string pin_bytes = files::read_bytes(pin);
    // Leaves the mirror at version 1 with a null time while the pin says 2. The load below must
    // follow the pin and correct the mirror, not the other way round.
    write_json(ctx.root / "manifest.json",
               Json{{"project_id", ctx.project_id},
                    {"rule_locks", {{"asset_extraction", {{"version", "1"}, {"locked_at", nullptr}}}}}});
    EXPECT_EQ(service().load("asset_extraction", ctx), "资产规则 v2");
    EXPECT_EQ(read_json(ctx.root / "manifest.json")["rule_locks"]["asset_extraction"],
              (Json{{"version", "2"}, {"locked_at", read_json(pin)["locked_at"]}}));
    EXPECT_EQ(files::read_bytes(pin), pin_bytes);
}

TEST_F(CloudRulePacks, OfflineFallsBackToTheSealedCacheForTwelveHours) {
    // Fills the sealed file and writes the pin while the service still answers; after stop() these
    // are all that is left to work from.
    service().get_pack("asset_extraction", ctx);
    fake.stop();
    RulePackService offline = service(); // fresh in-memory cache
    *now += std::chrono::hours(12);
    // get_pack needs a catalog as well as a pack, and offline both come from the sealed file, at
    // the very edge of the limit.
    EXPECT_EQ(offline.get_pack("asset_extraction", ctx)["version"], "2");
    EXPECT_EQ(offline.load("asset_extraction", ctx), "资产规则 v2");
    *now += std::chrono::seconds(1);
    // At twelve hours and one second the cached copy is too old to use, and the caller gets the
    // connection failure itself.
    EXPECT_EQ(rule_pack_error_of([&] { service().load("asset_extraction", ctx); }), ServiceApiClient::UNREACHABLE_MESSAGE);
}

TEST_F(CloudRulePacks, SubstitutedOrDamagedPacksAreRefused) {
    struct Case {
        std::string name;
        Json pack;
        std::string message;
    };
    // Each pack departs from a good one in a single respect, so the message tells which check
    // refused it.
    Json other_id = signer.make_pack("doubao_storyboard_10s", "2", "分镜规则");
    Json other_channel = signer.make_pack("asset_extraction", "2", "资产规则", "beta");
    Json bad_digest = signer.make_pack("asset_extraction", "2", "资产规则");
    bad_digest["sha256"] = std::string(64, '0');
    // Signing again makes the signature fit the wrong digest, so only a comparison with the digest
    // of the text can refuse this pack.
    bad_digest["signature"] = signer.signature_for(bad_digest);
    Json bad_signature = signer.make_pack("asset_extraction", "2", "资产规则");
    // Changed after signing. Id, version, channel and digest still fit, which leaves the signature
    // as the check that has to fail.
    bad_signature["name"] = "改过的名字";
    Json upper = signer.make_pack("asset_extraction", "2", "资产规则");
    std::string digest = upper["sha256"];
    // Upper-case hex denotes the same digest and must be accepted. The signature covers the digest
    // as written, so the pack is signed again after the change.
    for (auto& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    upper["sha256"] = digest;
    upper["signature"] = signer.signature_for(upper);
    const std::vector<Case> cases{
        {"other id", other_id, "云端规则与所请求的规则包或版本不一致。"},
        {"other channel", other_channel, "云端规则通道与正式客户端不一致。"},
        {"bad digest", bad_digest, "云端规则内容摘要不一致。"},
        {"bad signature", bad_signature, "云端规则数字签名无效。"},
        {"no text", Json{{"id", "asset_extraction"}}, "云端规则内容格式不正确。"},
        {"upper-case digest", upper, ""},
    };
    for (const auto& c : cases) {
        // Gives a canned answer to resolve requests, so the pack under test comes back whatever id
        // or version was asked for.
        fake.set_reply("/v1/rules/resolve", 200, json_text::dumps(Json{{"pack", c.pack}}));
        RulePackService svc = service();
        if (c.message.empty()) {
            EXPECT_EQ(svc._remote_resolve("asset_extraction", ""), c.pack) << c.name;
        } else {
            EXPECT_EQ(rule_pack_error_of([&] { svc._remote_resolve("asset_extraction", ""); }), c.message) << c.name;
        }
    }
    // A pinned version answered with another, validly signed, version is refused.
    fake.set_reply("/v1/rules/resolve", 200, json_text::dumps(Json{{"pack", signer.make_pack("asset_extraction", "2", "v2")}}));
    // Signature, id and channel all fit here; the one mismatch is version 2 in answer to a request
    // for version 1.
    EXPECT_EQ(rule_pack_error_of([&] { service()._remote_resolve("asset_extraction", "1"); }),
              "云端规则与所请求的规则包或版本不一致。");
    // The same checks hold for a pack that comes out of the sealed cache.
    RulePackService svc = service();
    EXPECT_EQ(rule_pack_error_of([&] { svc._verify_signed_pack(other_id, "asset_extraction", ""); }),
              "云端规则与所请求的规则包或版本不一致。");
    fake.set_reply("/v1/rules/catalog", 200, R"({"packs": "none"})");
    EXPECT_EQ(rule_pack_error_of([&] { svc.get_pack("asset_extraction", ctx); }), "云端规则清单格式不正确。");
    // The catalog failure has to surface before anything is pinned, or the project would be held
    // to a pack it never received.
    EXPECT_FALSE(fs::exists(ctx.root / "cache/rule_locks/asset_extraction.json"));
}

TEST_F(CloudRulePacks, MissingKeyAndSealingFailure) {
    fs::remove(resources / "rule_public_key.pem");
    EXPECT_EQ(rule_pack_error_of([&] { service().load("asset_extraction", ctx); }), "正式客户端缺少规则验签公钥。");
    signer.write_public_pem(resources / "rule_public_key.pem");

    // A cache that cannot seal stops the operation; the pack stays remembered in memory.
    auto failing = test::memory_key_store();
    // Only storing the key fails. The pack is fetched and checked as usual, and the error arises
    // when the cache tries to seal it.
    failing.write = [](const std::string&) { throw std::runtime_error("vault locked"); };
    // Has to be replaced before service() is called, because that is where the protector is handed
    // to the cache.
    protector = std::make_shared<const data_protection::DataProtector>(ENTROPY, RULE_CACHE_DESCRIPTION, failing);
    RulePackService svc = service();
    EXPECT_EQ(rule_pack_error_of([&] { svc._remote_resolve("asset_extraction", ""); }),
              "无法安全保存云端规则缓存，已停止本次生成。");
    EXPECT_EQ(svc._remote_resolve("asset_extraction", "")["version"], "2");
    EXPECT_EQ(fake.count("/v1/rules/resolve"), 2);
}

// Runs without Options and without a resource override, so it reads the rule folder that ships
// with the program. Changing the version of a shipped pack means changing it here too.
TEST(ShippedRulePacks, LocalModeWorksOutOfTheBox) {
    EnvGuard no_env(RulePackService::ENV_NAME, std::nullopt);
    TempDir dir;
    ProjectContext ctx{"PRJ_000000000003", "默认规则", dir / "p", dir / "p" / "project.db"};
    RulePackService svc;
    EXPECT_FALSE(svc.cloud_mode());
    for (const char* id : {"novel_to_manga_self_check", "asset_extraction", "doubao_storyboard_10s",
                           "doubao_storyboard_10s_lens_enhanced", "doubao_storyboard_30s"}) {
        EXPECT_EQ(svc.get_pack(id, ctx)["version"], "1.0.0") << id;
        // size() counts bytes, and 100 bytes are about 33 Chinese characters. This catches an
        // empty or stub file but says nothing about the content.
        EXPECT_GT(svc.load(id, ctx).size(), 100u) << id;
    }
    // The overlay's heading must follow directly after the separator, which shows that the
    // enhanced pack is composed from a base text and an overlay.
    EXPECT_NE(svc.load("doubao_storyboard_10s_lens_enhanced", ctx).find("\n\n---\n\n# 镜头语言强化"), std::string::npos);
}
