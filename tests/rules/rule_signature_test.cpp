/*
 * Checks what lies between a rule pack from the service and its offline use: the exact bytes that
 * are signed, the Ed25519 check against a PEM key, and the sealed cache that serves a pack for
 * twelve hours. Packs are signed with a key pair made by the test, and the cache runs on a clock
 * the test sets. Bad signatures and unusable keys raise errors, whereas a cache file that cannot
 * be opened reads as empty. The closing tests cover the key store beneath the cache.
 */
#include "core/base64.h"
#include "core/files.h"
#include "platform/credential_vault.h"
#include "fakes/fake_vendor_service.h"
#include "services/rules/rule_signature.h"
#include "support/test_support.h"
#include "vendor_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zorvan;
using zorvan::test::TempDir;

TEST(CanonicalRulePayload, ExactBytes) {
    // Keys come in no particular order, signature and extra must be left out, and release_id is
    // absent. The expected string thus shows the rules: a fixed set of fields in sorted order, no
    // spaces, and null for an absent field.
    Json pack{{"signature", "ignored"},
              {"text", "第一行\n\"引号\"\\ /\x01\t\b\f\r"},
              {"id", "asset_extraction"},
              {"version", "3"},
              {"name", "资产提取"},
              {"sha256", "AB12"},
              {"channel", "stable"},
              {"sequence", 7},
              {"extra", "not signed"}};
    EXPECT_EQ(canonical_rule_payload(pack),
              "{\"channel\":\"stable\",\"id\":\"asset_extraction\",\"name\":\"资产提取\",\"release_id\":null,"
              "\"sequence\":7,\"sha256\":\"AB12\",\"text\":\"第一行\\n\\\"引号\\\"\\\\ /\\u0001\\t\\b\\f\\r\","
              "\"version\":\"3\"}");
    Json as_text = pack;
    // The number 7 and the string "7" must give different bytes; otherwise a field could change
    // its type without breaking the signature.
    as_text["sequence"] = "7";
    EXPECT_NE(canonical_rule_payload(pack), canonical_rule_payload(as_text));
    EXPECT_NE(canonical_rule_payload(as_text).find("\"sequence\":\"7\""), std::string::npos);
}

// Writes the signer's public key to a file for each test, so verifiers are loaded through
// from_path just as from a real key file.
class RuleVerifierTest : public ::testing::Test {
protected:
    TempDir dir;
    test::TestRuleSigner signer;
    std::filesystem::path pem = dir / "rule_public_key.pem";
    void SetUp() override { signer.write_public_pem(pem); }
};

TEST_F(RuleVerifierTest, AcceptsSignedPackAndRefusesTamperedOrMalformedSignatures) {
    auto verifier = RuleSignatureVerifier::from_path(pem);
    ASSERT_TRUE(verifier.has_value());
    Json pack = signer.make_pack("asset_extraction", "2", "规则正文");
    EXPECT_EQ(verifier->verify(pack), pack);

    // True only for the expected error, whose text is checked as well. An exception of an
    // unrelated type escapes and fails the test.
    auto refused = [&](Json p) {
        try {
            verifier->verify(p);
            return false;
        } catch (const RuleSignatureError& e) {
            EXPECT_STREQ(e.what(), "云端规则数字签名无效。");
            return true;
        }
    };
    Json changed = pack;
    changed["text"] = "规则正文!";
    EXPECT_TRUE(refused(changed));
    Json as_text = pack;
    as_text["sequence"] = "1"; // signed as a number
    EXPECT_TRUE(refused(as_text));
    std::string sig = pack["signature"];
    // The signature text is taken strictly. A line break after 40 characters or a blank at either
    // end, which a lenient base64 decoder would skip, is refused, as are a signature one character
    // short and an empty one.
    for (std::string bad : {sig.substr(0, 40) + "\n" + sig.substr(40), sig + " ", " " + sig,
                            sig.substr(0, sig.size() - 1), std::string()}) {
        Json p = pack;
        p["signature"] = bad;
        EXPECT_TRUE(refused(p)) << bad;
    }
    Json unsigned_pack = pack;
    unsigned_pack.erase("signature");
    EXPECT_TRUE(refused(unsigned_pack));
    // Another signer's key does not verify this pack.
    test::TestRuleSigner other;
    Json foreign = other.make_pack("asset_extraction", "2", "规则正文");
    EXPECT_TRUE(refused(foreign));
}

TEST_F(RuleVerifierTest, KeyLoading) {
    // An absent key file is an ordinary result, an empty optional, while a file that is present
    // but unusable throws. Callers have to deal with both.
    EXPECT_FALSE(RuleSignatureVerifier::from_path(dir / "missing.pem").has_value());
    files::write_bytes(dir / "bad.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    try {
        RuleSignatureVerifier::from_path(dir / "bad.pem");
        FAIL();
    } catch (const RuleSignatureError& e) {
        EXPECT_STREQ(e.what(), "规则验签公钥无法读取。");
    }
    // An EC key is a valid PEM public key of the wrong algorithm.
    files::write_bytes(dir / "ec.pem", "-----BEGIN PUBLIC KEY-----\n"
                                       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
                                       "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg==\n"
                                       "-----END PUBLIC KEY-----\n");
    try {
        RuleSignatureVerifier::from_path(dir / "ec.pem");
        FAIL();
    } catch (const RuleSignatureError& e) {
        EXPECT_STREQ(e.what(), "规则验签公钥必须是 Ed25519。");
    }
}

TEST(RulePublicKey, ShippedKeyIsEd25519) {
    auto verifier = RuleSignatureVerifier::from_default();
    EXPECT_TRUE(verifier.has_value());
}

// Gives each test a sealed file in a folder that does not exist yet, together with a key and a
// clock that the test controls.
class SignedRuleCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    test::TestRuleSigner signer;
    // Caches that share this pointer share one key. memory_protector() called without it behaves
    // like another user with a key of his own.
    std::shared_ptr<std::optional<std::string>> user_key = std::make_shared<std::optional<std::string>>();
    UtcTime now = utcnow();
    std::filesystem::path file = dir / "cache" / "signed_rule_cache.bin";

    SignedRuleCache cache() {
        // The clock reads the member through this, so a test moves time by assigning to now. A
        // cache made here must not outlive the fixture.
        return SignedRuleCache(file, test::memory_protector(user_key), [this] { return now; });
    }
};

TEST_F(SignedRuleCacheTest, FreshForExactlyTwelveHours) {
    SignedRuleCache c = cache();
    Json pack = signer.make_pack("asset_extraction", "2", "text");
    c.put("stable", pack);
    UtcTime stored = now;
    now = stored + std::chrono::hours(12);
    // The limit is inclusive: an age of 12:00:00 is still served, and 12:00:01 further down is
    // not.
    EXPECT_EQ(c.get("stable", "asset_extraction", "2"), pack);
    EXPECT_EQ(c.get("stable", "asset_extraction"), pack);
    EXPECT_EQ(c.list_packs("stable").size(), 1u);
    now = stored + std::chrono::hours(12) + std::chrono::seconds(1);
    // An expired entry gives an empty object rather than an exception, with or without a version
    // in the request.
    EXPECT_EQ(c.get("stable", "asset_extraction", "2"), Json::object());
    EXPECT_EQ(c.get("stable", "asset_extraction"), Json::object());
    EXPECT_TRUE(c.list_packs("stable").empty());
    // A time stamp in the future counts as fresh.
    now = stored - std::chrono::hours(1);
    // Turning the clock back brings the pack into view again, so reading an expired entry does not
    // delete it.
    EXPECT_EQ(c.get("stable", "asset_extraction", "2"), pack);
}

TEST_F(SignedRuleCacheTest, VersionKeysLatestKeyAndCatalog) {
    SignedRuleCache c = cache();
    Json v3 = signer.make_pack("asset_extraction", "3", "new");
    Json v2 = signer.make_pack("asset_extraction", "2", "old");
    // A put can be found by its version and also becomes the latest entry for its id. "Latest"
    // follows the order of the puts, not the version number, so after v3 and then v2 a request
    // without a version gives v2.
    c.put("stable", v3);
    c.put("stable", v2); // a project pinned to the older version resolved it last
    c.put("beta", signer.make_pack("doubao_storyboard_10s", "9", "beta", "beta"));
    EXPECT_EQ(c.get("stable", "asset_extraction", "3"), v3);
    EXPECT_EQ(c.get("stable", "asset_extraction"), v2);
    Json catalog = c.list_packs("stable");
    // Two versions are stored under stable and one pack under beta, yet the list has a single row:
    // one per id, taken from the latest entry, within the channel asked for.
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0]["version"], "2");
    EXPECT_EQ(catalog[0]["release_id"], "REL-2");
    EXPECT_FALSE(catalog[0].contains("text"));

    // Only the latest entry exists for this id and it holds another version.
    SignedRuleCache other(dir / "other.bin", test::memory_protector(user_key), [this] { return now; });
    other.put("stable", v3);
    // The latest entry may only answer when its version is the one requested. Version 3 is stored
    // and 2 is wanted, so the result is empty.
    EXPECT_EQ(other.get("stable", "asset_extraction", "2"), Json::object());
}

TEST_F(SignedRuleCacheTest, SealedPrivateFileAndForeignOrCorruptFilesReadEmpty) {
    SignedRuleCache c = cache();
    Json pack = signer.make_pack("asset_extraction", "2", "绝密规则正文");
    c.put("stable", pack);
    std::string blob = files::read_bytes(file);
    EXPECT_EQ(blob.find("绝密规则正文"), std::string::npos);
    // The id must not be readable either, so the contents are sealed as a whole and not just the
    // text field.
    EXPECT_EQ(blob.find("asset_extraction"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read and write the file; group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache" / ".signed_rule_cache.bin.tmp"));

    // Another user (another key) and other entropy read an empty cache without error.
    SignedRuleCache foreign(file, test::memory_protector(), [this] { return now; });
    EXPECT_EQ(foreign.get("stable", "asset_extraction"), Json::object());
    EXPECT_TRUE(foreign.list_packs("stable").empty());
    SignedRuleCache other_entropy(file, test::memory_protector(user_key, "another entropy value 30 chars"),
                                  [this] { return now; });
    EXPECT_EQ(other_entropy.get("stable", "asset_extraction"), Json::object());
    // The next store by the other user replaces the file.
    foreign.put("stable", signer.make_pack("asset_extraction", "5", "x"));
    EXPECT_EQ(foreign.get("stable", "asset_extraction")["version"], "5");

    // Corrupt bytes and a truncated blob read as empty.
    files::write_bytes(file, "garbage");
    EXPECT_EQ(c.get("stable", "asset_extraction"), Json::object());
    // The put also has to work on top of the garbage, and it supplies the valid blob that is
    // damaged next.
    c.put("stable", pack);
    std::string sealed = files::read_bytes(file);
    // One flipped bit in the last byte makes the whole blob unreadable, so altered data is dropped
    // and not returned in part.
    sealed.back() ^= 0x01;
    files::write_bytes(file, sealed);
    EXPECT_EQ(c.get("stable", "asset_extraction"), Json::object());
}

TEST(DataProtection, UnavailableKeyStoreRefusesConstruction) {
    data_protection::KeyStore none;
    // Only available() says no, while read and write would go through. The constructor therefore
    // has to ask for availability itself and not wait for a failing call.
    none.available = [] { return false; };
    none.read = [] { return std::optional<std::string>(); };
    none.write = [](const std::string&) {};
    try {
        data_protection::DataProtector p("e", "d", none);
        FAIL();
    } catch (const data_protection::DataProtectionError& e) {
        EXPECT_EQ(e.kind(), data_protection::ErrorKind::unavailable);
    }
}

TEST(DataProtection, DefaultProtectorKeepsItsKeyInTheVault) {
    auto vault = std::make_shared<credential_vault::InMemoryVault>();
    // The cache below is built without a protector and finds its key store through this setting,
    // so the vault has to be in place first.
    credential_vault::set_vault_for_tests(vault);
    TempDir dir;
    test::TestRuleSigner signer;
    {
        SignedRuleCache cache(dir / "c.bin");
        cache.put("stable", signer.make_pack("asset_extraction", "1", "t"));
        // The vault gains a single entry, the sealing key; the pack itself goes to the file.
        EXPECT_EQ(vault->size(), 1u);
        EXPECT_TRUE(vault->read(data_protection::KEY_SERVICE_NAME, data_protection::KEY_ACCOUNT_NAME).has_value());
        // A second cache on the same file takes the key from the vault, as the program would after
        // a restart.
        EXPECT_EQ(SignedRuleCache(dir / "c.bin").get("stable", "asset_extraction")["version"], "1");
    }
    // Losing the key (another user's vault) leaves an empty cache, not an error.
    vault->remove(data_protection::KEY_SERVICE_NAME, data_protection::KEY_ACCOUNT_NAME);
    EXPECT_EQ(SignedRuleCache(dir / "c.bin").get("stable", "asset_extraction"), Json::object());
    // A vault that cannot be reached is an error already at construction, in contrast to a lost
    // key, which merely empties the cache.
    vault->set_available(false);
    try {
        SignedRuleCache cache(dir / "c.bin");
        FAIL();
    } catch (const RuleCacheError& e) {
        EXPECT_STREQ(e.what(), "正式规则缓存需要系统安全存储，但当前系统的安全存储不可用。");
    }
    // The vault setting outlives this test, so it is taken back for the tests that follow.
    credential_vault::set_vault_for_tests(nullptr);
}
