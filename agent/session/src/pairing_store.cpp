#include "harrowlin/session/pairing_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/user_environment.h"
#include "harrowlin/protocol/utf8.h"

namespace harrowlin::agent {
namespace {

using protocol::Bytes;
using protocol::PairingSecret;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// nonce | ciphertext | tag, with a fresh random nonce and no associated data; nothing on failure.
std::optional<Bytes> seal(const MachineKey::Key& key, std::span<const std::uint8_t> plaintext) {
    Bytes box(kNonceSize + plaintext.size() + kTagSize);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || RAND_bytes(box.data(), kNonceSize) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), box.data() + kNonceSize, &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), box.data() + kNonceSize + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            box.data() + box.size() - kTagSize) != 1) {
        return std::nullopt;
    }
    return box;
}

// The plaintext of a box that opens under key; nothing for one too short, changed or sealed
// under another key.
std::optional<Bytes> open(const MachineKey::Key& key, std::span<const std::uint8_t> box) {
    if (box.size() < kNonceSize + kTagSize) return std::nullopt;
    std::size_t size = box.size() - kNonceSize - kTagSize;
    Bytes plaintext(size);
    Bytes tag(box.end() - kTagSize, box.end());
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, box.data() + kNonceSize,
                          static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + length, &length) != 1) {
        return std::nullopt;
    }
    return plaintext;
}

struct Loaded {
    PairingSecret secret;
    bool sealed;
};

// What the file holds; nothing when there is no file. Any other failure (no permission, an I/O
// error, something else in the file's place) is thrown: a new secret in its place would unpair
// every client over what may be a passing fault.
std::optional<Bytes> readStored(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::error_code(ENOENT, std::system_category())) return std::nullopt;
        throw;
    }
}

std::optional<Loaded> loadFrom(const PairingStore& store) {
    std::optional<Bytes> stored = readStored(store.filePath);
    if (!stored) return std::nullopt;
    const Bytes& bytes = *stored;
    if (std::optional<Bytes> plaintext = open(store.key, bytes)) {
        // Only a secret is ever sealed here; anything else is not one.
        if (plaintext->size() != PairingSecret::byteCount) return std::nullopt;
        Loaded loaded{{}, true};
        std::copy(plaintext->begin(), plaintext->end(), loaded.secret.data.begin());
        return loaded;
    }
    // The plain-text form of earlier versions: the pairing code.
    if (!protocol::utf8::decode(bytes)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (std::optional<PairingSecret> secret = PairingSecret::fromCode(text))
        return Loaded{*secret, false};
    return std::nullopt;
}

}  // namespace

PairingStore::StoreError::StoreError(Case errorCase)
    : std::runtime_error("pairing secret encryption failed"), case_(errorCase) {}

PairingStore PairingStore::defaultStore() {
    return PairingStore{homeDirectory() + "/.harrowlin/pairing", MachineKey::derive(kSalt)};
}

std::optional<PairingSecret> PairingStore::load() const {
    try {
        if (std::optional<Loaded> loaded = loadFrom(*this)) return loaded->secret;
    } catch (const std::exception&) {
        // load reports every failure as no secret.
    }
    return std::nullopt;
}

void PairingStore::save(const PairingSecret& secret) const {
    std::filesystem::path directory = std::filesystem::path(filePath).parent_path();
    if (!directory.empty()) {
        std::error_code error;
        if (directory.has_parent_path())
            std::filesystem::create_directories(directory.parent_path(), error);
        if (error) throw std::system_error(error, "mkdir " + directory.parent_path().string());
        // The agent's own folder: other users have no business in it.
        makePrivateDirectory(directory.string());
    }
    std::optional<Bytes> box = seal(key, secret.data);
    if (!box) throw StoreError(StoreError::Case::encryptionFailed);
    writeFileAtomically(filePath, *box, 0600);
    // The file was created 0600 already; this also mends a umask that took owner bits away.
    ::chmod(filePath.c_str(), 0600);  // a failure is not the save's: the secret is stored
}

PairingSecret PairingStore::loadOrCreate() const {
    const std::optional<Loaded> loaded = loadFrom(*this);
    if (loaded && loaded->sealed) return loaded->secret;
    PairingSecret secret = loaded ? loaded->secret : PairingSecret::generate();
    save(secret);
    return secret;
}

PairingSecret PairingStore::reset() const {
    PairingSecret secret = PairingSecret::generate();
    save(secret);
    return secret;
}

}  // namespace harrowlin::agent
