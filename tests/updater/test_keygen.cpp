// Build-time helper: writes a fresh Ed25519 key pair for the updater tests into the folder given.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: updater_test_keygen <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        return 1;
    }
    FILE* priv = std::fopen((dir + "/test_update_private.pem").c_str(), "w");
    FILE* pub = std::fopen((dir + "/test_update_public.pem").c_str(), "w");
    // The `&&` chain stops at the first failure, so no PEM call gets a null file. The private key
    // is written without a cipher, so reading it needs no password.
    bool ok = priv && pub && PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
              PEM_write_PUBKEY(pub, key) == 1;
    // Closed separately, because one file may have opened when the other did not.
    if (priv)
        std::fclose(priv);
    if (pub)
        std::fclose(pub);
    EVP_PKEY_free(key);
    return ok ? 0 : 1;
}
