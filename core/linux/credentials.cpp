// The secret store on Linux: the session's Secret Service through libsecret. Items carry this program's own schema
// (matched by the service), so targets chosen by pages can never name another program's secrets.
#include "core/credentials_internal.h"

#include "core/log.h"

#include <libsecret/secret.h>

namespace {

constexpr const char *kTargetAttribute = "target";
constexpr const char *kUserAttribute = "user";
constexpr const char *kContentType = "application/octet-stream";

const SecretSchema *Schema() {
    // Static, because callers get a pointer to it and pass it on to the library. The row with the
    // null name ends the attribute list.
    static const SecretSchema schema = {
        "org.xjq.Credential",
        SECRET_SCHEMA_NONE,
        {
            {kTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kUserAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Logs what failed on which target; the error's text never holds a secret.
void LogError(const char *what, const std::string &target, GError *error) {
    // Takes over the error and frees it below, so a caller must not use it after this call. A null
    // error is allowed and is logged as "unknown".
    LOG_ERROR("Unable to %s credential (%s) (%s)", what, target.c_str(), error != nullptr ? error->message : "unknown");
    if (error != nullptr)
        g_error_free(error);
}

// Owns the table but not what is in it: no destroy functions are given, so keys and values are
// borrowed and must outlive this object.
struct Attributes {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    ~Attributes() { g_hash_table_unref(table); }
};

// The items of our schema for the target, with their secrets loaded; null on failure (error set).
GList *Search(const std::string &target, GError **error) {
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
    if (service == nullptr)
        return nullptr;
    Attributes attributes;
    // The casts only satisfy the untyped signature. The table neither changes nor frees the
    // strings, and the target outlives it.
    g_hash_table_insert(attributes.table, const_cast<char *>(kTargetAttribute), const_cast<char *>(target.c_str()));
    // SEARCH_ALL is needed because the default returns just one match, while a target can briefly
    // have items for several user names. LOAD_SECRETS lets SecretStore_Read take the secrets from
    // the items without another request.
    GList *items = secret_service_search_sync(
        service, Schema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        error);
    g_object_unref(service);
    return items;
}

// An item without the user attribute gives an empty name, the same as one stored with an empty
// user.
std::string UserOf(SecretItem *item) {
    std::string user;
    GHashTable *attributes = secret_item_get_attributes(item);
    if (attributes != nullptr) {
        auto *value = static_cast<const char *>(g_hash_table_lookup(attributes, kUserAttribute));
        // The looked-up text belongs to the table, so it is copied before the table is released.
        if (value != nullptr)
            user = value;
        g_hash_table_unref(attributes);
    }
    return user;
}

} // namespace

bool SecretStore_Write(const std::string &target, const std::string &user, const std::string &password) {
    GError *error = nullptr;
    // The length is passed explicitly, so a password with zero bytes inside is stored whole.
    SecretValue *value = secret_value_new(password.data(), static_cast<gssize>(password.size()), kContentType);
    const std::string label = "Credential " + target;
    // The item is identified by target and user together: storing the same pair again replaces its
    // secret, while a new user name adds a second item that the clean-up below has to deal with.
    gboolean stored =
        secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          kTargetAttribute, target.c_str(), kUserAttribute, user.c_str(), nullptr);
    secret_value_unref(value);
    // Returning before the clean-up keeps the earlier credential of the target when the new one
    // could not be stored.
    if (!stored) {
        LogError("store", target, error);
        return false;
    }
    // The new item is in place: only now drop the target's items of other user names.
    GList *items = Search(target, &error);
    if (error != nullptr)
        LogError("tidy", target, error);
    // A failed search leaves the list null, so nothing is deleted and the write still counts as
    // done. Deletion errors are ignored for the same reason: the new secret is already stored.
    for (GList *entry = items; entry != nullptr; entry = entry->next) {
        auto *item = static_cast<SecretItem *>(entry->data);
        if (UserOf(item) != user)
            secret_item_delete_sync(item, nullptr, nullptr);
    }
    g_list_free_full(items, g_object_unref);
    return true;
}

// Matches on the target alone, whatever the user name. The result is false both when nothing
// matched and when the call failed; only a failure is logged.
bool SecretStore_Delete(const std::string &target) {
    GError *error = nullptr;
    gboolean removed = secret_password_clear_sync(Schema(), nullptr, &error, kTargetAttribute, target.c_str(), nullptr);
    if (error != nullptr) {
        LogError("delete", target, error);
        return false;
    }
    return removed;
}

// Gives no value both when the search fails and when the target has no item with a readable
// secret; only the failure is logged.
std::optional<std::pair<std::string, std::string>> SecretStore_Read(const std::string &target) {
    GError *error = nullptr;
    GList *items = Search(target, &error);
    if (error != nullptr) {
        LogError("read", target, error);
        return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> credential;
    // The first item with a secret wins, and the condition on the credential then stops the loop.
    for (GList *entry = items; entry != nullptr && !credential; entry = entry->next) {
        auto *item = static_cast<SecretItem *>(entry->data);
        SecretValue *secret = secret_item_get_secret(item);
        // An item can come back without its secret, for instance when its collection stayed
        // locked; a later match may still have one.
        if (secret == nullptr)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(secret, &length);
        // The bytes belong to the secret value, so they are copied, by length, before it is
        // released on the next line.
        credential.emplace(UserOf(item), std::string(bytes, length));
        secret_value_unref(secret);
    }
    // Frees the list nodes and drops the reference held on each item; a null list is fine.
    g_list_free_full(items, g_object_unref);
    return credential;
}
