// KeychainTokenStore against a real Secret Service (gnome-keyring on a private session bus).

// clang-format off
// libsecret before Qt's headers, whose "signals" keyword the GLib headers use as a name.
#include <libsecret/secret.h>
// clang-format on
#include "harrowlin/app/keychain_token_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::app {
namespace {

sdk::AuthTokens tokens(std::string access, std::optional<std::string> email = "ada@example.com") {
    return {std::move(access),
            "refresh-" + access,
            {"user-1", "github", std::move(email), std::nullopt}};
}

// The schema of another program that keeps items under the same two attributes.
const SecretSchema* anySchema() {
    static SecretSchema* const schema = secret_schema_new(
        "org.example.AnyWriter", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

// The items stored under (service, account), as the keyring holds them.
std::vector<std::string> storedSecrets(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GList* items = secret_password_searchv_sync(
        anySchema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        nullptr);
    g_hash_table_unref(attributes);
    std::vector<std::string> secrets;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        SecretValue* value = SECRET_IS_ITEM(entry->data)
                                 ? secret_item_get_secret(SECRET_ITEM(entry->data))
                                 : nullptr;
        secrets.push_back(value != nullptr ? secret_value_get_text(value) : "(locked)");
        if (value != nullptr) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return secrets;
}

void storeRaw(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    secret_password_store_sync(anySchema(), SECRET_COLLECTION_DEFAULT, "other", secret.c_str(),
                               nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
}

// Runs this one test again in a child process with HARROWLIN_KEYRING_CHILD=mode; whether it passed.
void runInChild(const std::string& mode) {
    std::array<char, 4096> self{};
    ASSERT_GT(::readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    harrowlin::testing::ChildProcess child(
        self.data(),
        {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        {{"HARROWLIN_KEYRING_CHILD", mode}});
    const auto status = child.waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << child.output() << child.errors();
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
}

bool inChild(const char* mode) {
    const char* value = std::getenv("HARROWLIN_KEYRING_CHILD");
    return value != nullptr && std::string(value) == mode;
}

TEST(KeychainTokenStoreTest, SaveLoadReplaceAndClear) {
    KeychainTokenStore store("kr.co.tollimark.harrowlin.agent.test", "save-load");
    EXPECT_FALSE(store.load());
    store.save(tokens("a1"));
    EXPECT_EQ(store.load(), tokens("a1"));
    // The item holds the tokens as compact JSON.
    const auto secrets = storedSecrets("kr.co.tollimark.harrowlin.agent.test", "save-load");
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(sdk::decodeRecord<sdk::AuthTokens>(secrets[0]), tokens("a1"));
    EXPECT_EQ(secrets[0].find('\n'), std::string::npos);

    // Saving replaces: still one item, with the new tokens, whoever wrote the old one.
    storeRaw("kr.co.tollimark.harrowlin.agent.test", "save-load", "written by another program");
    store.save(tokens("a2", std::nullopt));
    EXPECT_EQ(store.load(), tokens("a2", std::nullopt));
    EXPECT_EQ(storedSecrets("kr.co.tollimark.harrowlin.agent.test", "save-load").size(), 1u);

    // Another account of the same service is another item.
    KeychainTokenStore other("kr.co.tollimark.harrowlin.agent.test", "other");
    EXPECT_FALSE(other.load());
    other.save(tokens("b1"));

    store.clear();
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(storedSecrets("kr.co.tollimark.harrowlin.agent.test", "save-load").empty());
    store.clear();  // nothing to remove is no error
    EXPECT_EQ(other.load(), tokens("b1"));
    other.clear();
}

TEST(KeychainTokenStoreTest, AnItemThatIsNotTokensReadsAsNothingAndStaysUntilTheNextSave) {
    KeychainTokenStore store("kr.co.tollimark.harrowlin.agent.test", "garbage");
    for (const char* secret : {"not json", "{\"accessToken\":\"a\"}", "[]"}) {
        storeRaw("kr.co.tollimark.harrowlin.agent.test", "garbage", secret);
        EXPECT_FALSE(store.load()) << secret;
        EXPECT_EQ(storedSecrets("kr.co.tollimark.harrowlin.agent.test", "garbage"),
                  std::vector<std::string>{secret});
    }
    store.save(tokens("a1"));
    EXPECT_EQ(store.load(), tokens("a1"));
    store.clear();
}

TEST(KeychainTokenStoreTest, ALockedKeyringSaysSoWhenItHoldsTheSignInAndSavingFails) {
    if (!inChild("locked")) return runInChild("locked");
    KeychainTokenStore store("kr.co.tollimark.harrowlin.agent.test", "locked");
    store.save(tokens("a1"));
    // Lock every collection, as the session does when the user locks the screen keyring.
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    // The sign-in is there, locked: not the same as none stored.
    EXPECT_THROW(store.load(), TokenStoreLocked);
    EXPECT_FALSE(KeychainTokenStore("kr.co.tollimark.harrowlin.agent.test", "none").load());
    // Nothing prompts: saving into the locked keyring fails at once.
    EXPECT_THROW(store.save(tokens("a2")), KeychainTokenStore::StoreError);
    store.clear();
}

TEST(KeychainTokenStoreTest, NoSecretServiceReadsAsNothingStoredAndSavingFails) {
    if (!inChild("absent")) return runInChild("absent");
    KeychainTokenStore store;
    EXPECT_FALSE(store.load());
    try {
        store.save(tokens("a1"));
        ADD_FAILURE() << "saved without a Secret Service";
    } catch (const KeychainTokenStore::StoreError& error) {
        EXPECT_EQ(error.kind(), KeychainTokenStore::StoreError::Case::keychain);
        EXPECT_TRUE(std::string(error.what()).starts_with("StoreError.keychain(status: "))
            << error.what();
    }
    store.clear();
}

}  // namespace
}  // namespace harrowlin::app
