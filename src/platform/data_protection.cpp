/*
 * Seals local data with AES-256-GCM under a key kept in the credential vault, and writes files so
 * that readers see either the old or the new content. A DataProtector fetches the key through a
 * replaceable KeyStore on each call; sealing may create the key, opening never does. The
 * description travels inside the blob, while the entropy is only authenticated and must be
 * supplied again to open it.
 */
#include "platform/data_protection.h"

#include "core/base64.h"
#include "core/crypto_random.h"
#include "core/files.h"
#include "platform/credential_vault.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::data_protection {

namespace fs = std::filesystem;

namespace {

// Blob layout: MAGIC, 2-byte big-endian description length, description, 12-byte nonce, 16-byte tag,
// ciphertext. The description and the entropy are both authenticated.
constexpr std::string_view MAGIC = "PDP1";
// These sizes belong to the cipher used below: AES-256 takes a 32-byte key, and GCM is used with a
// 12-byte nonce and its full 16-byte tag.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

constexpr const char* UNAVAILABLE_TEXT = "系统安全存储不可用，无法保护本地数据。";
constexpr const char* SEAL_TEXT = "无法使用系统安全存储加密数据。";
constexpr const char* UNSEAL_TEXT = "数据已损坏或不属于当前系统用户。";

// One key per user: creating it must not race between threads of this process.
std::mutex g_key_lock;

// Frees the OpenSSL context on every way out, including the throws. Allocation can fail, so users
// test ctx before the first call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// Each function looks up the current vault when it is called, so a vault installed later is used
// by stores that already exist.
KeyStore vault_key_store() {
    KeyStore store;
    store.available = [] {
        auto vault = credential_vault::vault();
        return vault && vault->available();
    };
    store.read = []() -> std::optional<std::string> {
        return credential_vault::vault()->read(KEY_SERVICE_NAME, KEY_ACCOUNT_NAME);
    };
    store.write = [](const std::string& value) {
        credential_vault::vault()->write(KEY_SERVICE_NAME, KEY_ACCOUNT_NAME, value);
    };
    return store;
}

// Fails at construction when a store function is missing or the store is not available, so later
// calls can rely on all three being set.
DataProtector::DataProtector(std::string entropy, std::string description, KeyStore store)
    : entropy_(std::move(entropy)), description_(std::move(description)), store_(std::move(store)) {
    bool ok = false;
    try {
        ok = store_.available && store_.read && store_.write && store_.available();
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        throw DataProtectionError(ErrorKind::unavailable, UNAVAILABLE_TEXT);
    }
    // The blob stores the length in two bytes, so 65535 is the largest description it can express;
    // longer ones are cut.
    if (description_.size() > 0xFFFF) {
        description_.resize(0xFFFF);
    }
}

// Returns the raw key, or an empty string when there is no usable one and create is false. The
// lock spans both the read and the write, so two threads sealing for the first time cannot each
// store a different key.
std::string DataProtector::load_key(bool create) const {
    std::lock_guard<std::mutex> guard(g_key_lock);
    std::string text;
    bool present = false;
    try {
        if (auto stored = store_.read()) {
            text = *stored;
            present = true;
        }
    } catch (const std::exception&) {
        present = false;
    }
    if (present) {
        auto key = base64::decode_strict(text);
        if (key && key->size() == KEY_BYTES) {
            return *key;
        }
        // A damaged key entry opens nothing; a fresh key lets new data be sealed.
    }
    if (!create) {
        return {};
    }
    std::string key(KEY_BYTES, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
    // Stored before it is returned: if the write throws, nothing gets sealed under a key that was
    // never saved.
    store_.write(base64::encode(key));
    return key;
}

std::string DataProtector::protect(std::string_view data) const {
    std::string key;
    try {
        key = load_key(true);
    } catch (const std::exception&) {
        throw DataProtectionError(ErrorKind::seal, SEAL_TEXT);
    }
    if (key.empty()) {
        throw DataProtectionError(ErrorKind::seal, SEAL_TEXT);
    }
    std::string nonce(NONCE_BYTES, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(nonce.data()), nonce.size());

    std::string header(MAGIC);
    // High byte first. A description of 300 bytes is 0x012C and gives the bytes 0x01 and 0x2C.
    header += char((description_.size() >> 8) & 0xFF);
    header += char(description_.size() & 0xFF);
    header += description_;
    std::string aad = header + entropy_;

    CipherCtx c;
    std::string cipher(data.size(), '\0');
    std::string tag(TAG_BYTES, '\0');
    int len = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce is passed. The update with a null output buffer feeds in authenticated data
    // only and writes no ciphertext.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
    if (ok && !data.empty()) {
        ok = EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, bytes(data),
                               static_cast<int>(data.size())) == 1;
    }
    int tail = 0;
    // GCM has the tag ready only after the final step, so it is fetched last.
    ok = ok &&
         EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) == 1;
    if (!ok) {
        throw DataProtectionError(ErrorKind::seal, SEAL_TEXT);
    }
    return header + nonce + tag + cipher;
}

// Checks the layout before any cut, then decrypts. Damage, a missing key and wrong entropy all end
// in the same unseal error, so callers cannot tell them apart.
std::string DataProtector::unprotect(std::string_view blob) const {
    auto fail = [] { return DataProtectionError(ErrorKind::unseal, UNSEAL_TEXT); };
    if (blob.size() < MAGIC.size() + 2 || blob.substr(0, MAGIC.size()) != MAGIC) {
        throw fail();
    }
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended where char is
    // signed.
    std::size_t desc_len = (std::size_t(uint8_t(blob[MAGIC.size()])) << 8) | uint8_t(blob[MAGIC.size() + 1]);
    std::size_t header_len = MAGIC.size() + 2 + desc_len;
    // With a 5-byte description the header is 4 + 2 + 5 = 11 bytes, so nonce, tag and ciphertext
    // start at 11, 23 and 39. A blob of exactly 39 bytes is valid and holds empty data.
    if (blob.size() < header_len + NONCE_BYTES + TAG_BYTES) {
        throw fail();
    }
    std::string key;
    try {
        // No key is created here, since a new one could not open an existing blob.
        key = load_key(false);
    } catch (const std::exception&) {
        key.clear();
    }
    if (key.empty()) {
        throw fail();
    }
    // The header comes from the blob and not from description_, so data sealed under another
    // description still opens if key and entropy match.
    std::string aad = std::string(blob.substr(0, header_len)) + entropy_;
    std::string_view nonce = blob.substr(header_len, NONCE_BYTES);
    std::string tag(blob.substr(header_len + NONCE_BYTES, TAG_BYTES));
    std::string_view cipher = blob.substr(header_len + NONCE_BYTES + TAG_BYTES);

    CipherCtx c;
    std::string plain(cipher.size(), '\0');
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
    if (ok && !cipher.empty()) {
        ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                               static_cast<int>(cipher.size())) == 1;
    }
    int tail = 0;
    // The tag must be set before the final step, which verifies it. Until that succeeds the
    // decrypted bytes are unverified, so they are returned only afterwards.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    if (!ok) {
        throw fail();
    }
    return plain;
}

// Writes to the temporary file, flushes it and renames it over the target. Both paths must be on
// the same filesystem, or rename fails.
void write_private_file(const fs::path& path, const fs::path& temp_sibling, std::string_view data) {
    auto os_error = [&](int err) {
        return OSError("写入文件失败：" + path.string() + "\n" + std::strerror(err));
    };
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        if (!fs::is_directory(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) {
                throw os_error(ec.value());
            }
            // Reached only for a folder that had to be created; an existing one keeps its
            // permissions.
            fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
    }
    ::unlink(temp_sibling.c_str());
    // The mode applies only when open creates the file, which is why a leftover temporary is
    // unlinked first. O_NOFOLLOW refuses a symbolic link at that name.
    int fd = ::open(temp_sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw os_error(errno);
    }
    if (int err = files::write_fully(fd, data)) {
        ::close(fd);
        ::unlink(temp_sibling.c_str());
        throw os_error(err);
    }
    // fchmod sets the exact mode whatever the umask. The flush comes before the rename so that the
    // final name does not point to data still unwritten after a crash.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(temp_sibling.c_str());
        throw os_error(err);
    }
    ::close(fd);
    if (::rename(temp_sibling.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_sibling.c_str());
        throw os_error(err);
    }
    files::sync_folder(path.parent_path());
}

} // namespace zorvan::data_protection
