#include "core/base64.h"
#include "core/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace zorvan;

TEST(Base64, StrictDecodingRefusesLooseForms) {
    EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64::encode("fo"), "Zm8=");
    EXPECT_EQ(base64::encode("f"), "Zg==");
    EXPECT_EQ(*base64::decode_strict("Zm8="), "fo");
    EXPECT_EQ(*base64::decode_strict(""), "");
    const char* bad[] = {"Zm8", "Zm 8=", "Zm8=\n", "Zm9=", "Zg=a", "Z===", "Zm-_", "Zg==Zg==", "Zh=="};
    for (const char* b : bad) {
        EXPECT_FALSE(base64::decode_strict(b)) << b;
    }
}

TEST(Ed25519, VerifiesOwnSignaturesAndRefusesOthers) {
    auto pair = ed25519::generate_key_pair();
    auto key = ed25519::PublicKey::from_pem(pair.public_pem);
    ASSERT_EQ(key.status(), ed25519::LoadStatus::ok);
    std::string sig = ed25519::sign(pair.private_pem, "message");
    EXPECT_TRUE(key.verify("message", sig));
    EXPECT_FALSE(key.verify("messagE", sig));
    EXPECT_FALSE(key.verify("message", sig.substr(1)));
    auto other = ed25519::PublicKey::from_pem(ed25519::generate_key_pair().public_pem);
    EXPECT_FALSE(other.verify("message", sig));
    EXPECT_EQ(ed25519::PublicKey::from_pem("not a pem").status(), ed25519::LoadStatus::unreadable);
}

TEST(Ed25519, OtherKeyKindsAreReportedAsSuch) {
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    EXPECT_EQ(ed25519::PublicKey::from_pem(pem).status(), ed25519::LoadStatus::not_ed25519);
}
