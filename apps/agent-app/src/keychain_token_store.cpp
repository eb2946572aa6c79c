// clang-format off
// libsecret before Qt's headers, whose "signals" keyword the GLib headers use as a name.
#include <libsecret/secret.h>
#include "harrowlin/app/keychain_token_store.h"
// clang-format on

#include <exception>
#include <memory>

namespace harrowlin::app {
namespace {

const SecretSchema* schema() {
    // Matched by the two attributes alone, not by the schema name, so that the item is the one
    // keyed by (service, account) whoever wrote it.
    static const SecretSchema value = {"kr.co.tollimark.harrowlin.agent.TokenStore",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& service,
                                                       const std::string& account) {
    std::unique_ptr<GHashTable, HashTableUnref> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

}  // namespace

KeychainTokenStore::StoreError::StoreError(Case kind, std::int32_t status, const std::string& text)
    : std::runtime_error(text), kind_(kind), status_(status) {}

KeychainTokenStore::StoreError KeychainTokenStore::StoreError::keychain(
    std::int32_t status, const std::string& message) {
    return {Case::keychain, status,
            "StoreError.keychain(status: " + std::to_string(status) + ")" +
                (message.empty() ? std::string() : ": " + message)};
}

KeychainTokenStore::StoreError KeychainTokenStore::StoreError::encodeFailed() {
    return {Case::encodeFailed, 0, "StoreError.encodeFailed"};
}

KeychainTokenStore::KeychainTokenStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

void KeychainTokenStore::save(const sdk::AuthTokens& tokens) {
    std::string json;
    try {
        json = sdk::encodeRecord(tokens);
    } catch (const std::exception&) {
        throw StoreError::encodeFailed();
    }
    // One item per (service, account): the old one goes first, whatever happens next.
    clear();
    GError* raw = nullptr;
    const auto table = attributes(service_, account_);
    const gboolean stored =
        secret_password_storev_sync(schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                    "Harrowlin sign-in", json.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored || error) {
        throw StoreError::keychain(error ? error->code : -1, error ? error->message : "not stored");
    }
}

std::optional<sdk::AuthTokens> KeychainTokenStore::load() {
    GError* raw = nullptr;
    const auto table = attributes(service_, account_);
    // Nothing prompts for a locked keyring: its items come without their secret, and say that
    // the sign-in waits for the user to unlock it.
    GList* items = secret_password_searchv_sync(
        schema(), table.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw);
    ErrorPtr error(raw);
    std::optional<std::string> json;
    bool locked = false;
    for (GList* entry = items; entry != nullptr && !json; entry = entry->next) {
        if (!SECRET_IS_ITEM(entry->data)) continue;
        if (secret_item_get_locked(SECRET_ITEM(entry->data))) {
            locked = true;
            continue;
        }
        if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(entry->data))) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            if (bytes != nullptr) json.emplace(bytes, length);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (!json && locked) throw TokenStoreLocked();
    if (!json) return std::nullopt;
    try {
        return sdk::decodeRecord<sdk::AuthTokens>(*json);
    } catch (const std::exception&) {
        // Not tokens of ours: as if nothing were stored; the item stays until the next save.
        return std::nullopt;
    }
}

void KeychainTokenStore::clear() {
    GError* raw = nullptr;
    const auto table = attributes(service_, account_);
    secret_password_clearv_sync(schema(), table.get(), nullptr, &raw);
    // A failed removal leaves nothing to do: the caller goes on as signed out.
    ErrorPtr error(raw);
}

}  // namespace harrowlin::app
