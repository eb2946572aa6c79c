#include "harrowlin/session/pairing_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::agent {
namespace {

using protocol::Bytes;
using protocol::PairingSecret;
using testing::TemporaryDirectory;

MachineKey::Key keyOf(std::uint8_t fill) {
    MachineKey::Key key;
    key.fill(fill);
    return key;
}

// AES-256-GCM written out here on its own, to check the file against: encrypts, or decrypts and
// checks the tag. Nothing when the tag does not match.
std::optional<Bytes> gcm(bool encrypt, const MachineKey::Key& key, const Bytes& nonce,
                         const Bytes& input, Bytes& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes output(input.size() + 16);
    int n = 0, total = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                          encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, output.data(), &n, input.data(), static_cast<int>(input.size())) == 1;
    total = n;
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, output.data() + total, &n) == 1;
    total += n;
    if (ok && encrypt) {
        tag.resize(16);
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    output.resize(static_cast<std::size_t>(total));
    return output;
}

// The plaintext of a sealed file: nonce (12), ciphertext, tag (16).
std::optional<Bytes> unseal(const MachineKey::Key& key, const Bytes& file) {
    if (file.size() < 28) return std::nullopt;
    Bytes nonce(file.begin(), file.begin() + 12);
    Bytes ciphertext(file.begin() + 12, file.end() - 16);
    Bytes tag(file.end() - 16, file.end());
    return gcm(false, key, nonce, ciphertext, tag);
}

Bytes sealed(const MachineKey::Key& key, const Bytes& plaintext) {
    Bytes nonce(12, 7), tag;
    Bytes file = nonce;
    Bytes ciphertext = gcm(true, key, nonce, plaintext, tag).value();
    file.insert(file.end(), ciphertext.begin(), ciphertext.end());
    file.insert(file.end(), tag.begin(), tag.end());
    return file;
}

void put(const std::string& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

struct FileState {
    Bytes contents;
    ino_t inode;
    mode_t mode;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {readFile(path), st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
}

class PairingStoreTest : public ::testing::Test {
  protected:
    TemporaryDirectory home;
    std::string path = home / ".harrowlin/deeper/pairing";
    PairingStore store{path, keyOf(1)};
};

TEST_F(PairingStoreTest, CreatesASealedFileOnceAndReloadsItWithoutRewriting) {
    EXPECT_EQ(store.load(), std::nullopt);
    PairingSecret secret = store.loadOrCreate();
    FileState created = stateOf(path);
    EXPECT_EQ(created.contents.size(), 44u);
    EXPECT_EQ(created.mode, 0600u);
    EXPECT_EQ(unseal(store.key, created.contents), Bytes(secret.data.begin(), secret.data.end()));

    EXPECT_EQ(store.loadOrCreate(), secret);
    EXPECT_EQ(store.load(), secret);
    EXPECT_EQ(stateOf(path), created);
    EXPECT_EQ(PairingStore(path, keyOf(1)).load(), secret);  // a store is only its path and key
}

TEST_F(PairingStoreTest, PlainTextCodesAreReadAndSealedByLoadOrCreate) {
    PairingSecret secret = PairingSecret::generate();
    std::string code = secret.code();
    std::string upperGrouped;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i > 0 && i % 4 == 0) upperGrouped += i % 8 == 0 ? " " : "-";
        upperGrouped += static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
    }
    ASSERT_EQ(::mkdir((home / ".harrowlin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / ".harrowlin/deeper").c_str(), 0700), 0);
    for (const std::string& text : {code + "\n", " \t" + upperGrouped + "\r\n\n"}) {
        SCOPED_TRACE(text);
        put(path, text);
        FileState plain = stateOf(path);
        EXPECT_EQ(store.load(), secret);
        EXPECT_EQ(stateOf(path), plain) << "load never writes";

        EXPECT_EQ(store.loadOrCreate(), secret);
        FileState resealed = stateOf(path);
        EXPECT_EQ(resealed.contents.size(), 44u);
        EXPECT_EQ(resealed.mode, 0600u);
        EXPECT_EQ(store.load(), secret);
    }
}

TEST_F(PairingStoreTest, ContentsThatNeitherOpenNorParseHoldNoSecret) {
    PairingSecret secret = PairingSecret::generate();
    store.save(secret);
    Bytes good = readFile(path);
    std::string code = secret.code();
    const std::pair<std::string, Bytes> cases[] = {
        {"a byte changed in the nonce",
         [&] {
             Bytes b = good;
             b[0] ^= 1;
             return b;
         }()},
        {"a byte changed in the ciphertext",
         [&] {
             Bytes b = good;
             b[20] ^= 0x80;
             return b;
         }()},
        {"a byte changed in the tag",
         [&] {
             Bytes b = good;
             b[43] ^= 1;
             return b;
         }()},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"sealed under another key",
         sealed(keyOf(2), Bytes(secret.data.begin(), secret.data.end()))},
        {"a sealed 15-byte plaintext", sealed(keyOf(1), Bytes(15, 3))},
        {"a sealed 17-byte plaintext", sealed(keyOf(1), Bytes(17, 3))},
        {"a code one digit short", Bytes(code.begin(), code.end() - 1)},
        {"a code with a dot",
         [&] {
             std::string c = code;
             c.insert(8, ".");
             return Bytes(c.begin(), c.end());
         }()},
        {"not UTF-8",
         [&] {
             Bytes b(code.begin(), code.end());
             b.push_back(0xff);
             return b;
         }()},
        {"empty", {}},
    };
    for (const auto& [what, contents] : cases) {
        put(path, std::string(contents.begin(), contents.end()));
        EXPECT_EQ(store.load(), std::nullopt) << what;
    }
    // loadOrCreate replaces such a file with a new secret.
    put(path, std::string(good.begin(), good.end() - 1));
    PairingSecret fresh = store.loadOrCreate();
    EXPECT_NE(fresh, secret);
    EXPECT_EQ(store.load(), fresh);
    EXPECT_EQ(PairingStore(path, keyOf(2)).load(), std::nullopt);
}

TEST_F(PairingStoreTest, EverySaveUsesAFreshNonce) {
    PairingSecret secret = PairingSecret::generate();
    store.save(secret);
    Bytes first = readFile(path);
    store.save(secret);
    Bytes second = readFile(path);
    EXPECT_NE(first, second);
    for (const Bytes& file : {first, second}) {
        put(path, std::string(file.begin(), file.end()));
        EXPECT_EQ(store.load(), secret);
    }
    PairingSecret replaced = store.reset();
    EXPECT_NE(replaced, secret);
    EXPECT_EQ(store.load(), replaced);
}

TEST_F(PairingStoreTest, ADirectoryThatCannotBeCreatedFailsEverySave) {
    put(home / ".harrowlin", "a plain file in the way");
    EXPECT_THROW(store.save(PairingSecret::generate()), std::system_error);
    EXPECT_THROW(store.loadOrCreate(), std::system_error);
    EXPECT_THROW(store.reset(), std::system_error);
    EXPECT_EQ(store.load(), std::nullopt);
}

// Only a missing file, or one that holds no secret, is replaced: a file that is there but cannot
// be read fails loadOrCreate with the reason and stays as it is, since a new secret would unpair
// every client.
TEST_F(PairingStoreTest, AFileThatCannotBeReadFailsInsteadOfBeingReplaced) {
    ASSERT_EQ(::mkdir((home / ".harrowlin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / ".harrowlin/deeper").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
        int error;
    };
    std::vector<Case> cases = {
        {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, EISDIR},
        {"a link that names itself", [&] { ASSERT_EQ(::symlink("pairing", path.c_str()), 0); },
         ELOOP},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ENOTSUP},
    };
    if (::geteuid() != 0) {  // permissions do not hold the superuser back
        cases.push_back({"no permission",
                         [&] {
                             put(path, PairingSecret::generate().code());
                             ASSERT_EQ(::chmod(path.c_str(), 0), 0);
                         },
                         EACCES});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat before {
        }, after{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        try {
            store.loadOrCreate();
            ADD_FAILURE() << "a secret was made";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(c.error, std::system_category()));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
        }
        EXPECT_EQ(store.load(), std::nullopt);
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "left in place";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISDIR(after.st_mode)) {
            ASSERT_EQ(::rmdir(path.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
    }
}

TEST(PairingStoreDefaultTest, LivesInTheHomeDirectoryUnderTheMachineKey) {
    TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    PairingStore store = PairingStore::defaultStore();
    EXPECT_EQ(store, (PairingStore{home / ".harrowlin/pairing",
                                   MachineKey::derive("dururovav.bonding.v3")}));
    struct stat st {};
    EXPECT_NE(::stat((home / ".harrowlin").c_str(), &st), 0) << "opening the store creates nothing";
    PairingSecret secret = store.loadOrCreate();
    EXPECT_EQ(stateOf(home / ".harrowlin/pairing").mode, 0600u);
    EXPECT_EQ(PairingStore::defaultStore().load(), secret);
}

TEST(MachineKeyTest, DerivesSha256OfIdentifierBarSalt) {
    auto hex = [](const MachineKey::Key& key) { return protocol::hexString(key); };
    // Every machine without an identifier shares this key.
    EXPECT_EQ(hex(MachineKey::derive(std::nullopt, "dururovav.bonding.v3")),
              "b9d03e017af3d04c8dc294b7f95f102c99d4d98dbf36538952f9c19f61750a3c");
    EXPECT_EQ(MachineKey::derive(std::string(MachineKey::kFallbackIdentifier), "s"),
              MachineKey::derive(std::nullopt, "s"));
    EXPECT_NE(MachineKey::derive(std::string("a"), "s"), MachineKey::derive(std::string("b"), "s"));
    EXPECT_NE(MachineKey::derive(std::string("a"), "s"), MachineKey::derive(std::string("a"), "t"));

    std::optional<std::string> id = MachineKey::machineIdentifier();
    if (!id) GTEST_SKIP() << "this machine has no machine id";
    Bytes file;
    try {
        file = readFile("/etc/machine-id");
    } catch (const std::system_error&) {
        file = readFile("/var/lib/dbus/machine-id");
    }
    EXPECT_EQ(*id + "\n", std::string(file.begin(), file.end()));
    EXPECT_EQ(MachineKey::derive("salt"), MachineKey::derive(id, "salt"));
}

}  // namespace
}  // namespace harrowlin::agent
