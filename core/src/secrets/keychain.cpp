// KeychainSecretStore on the freedesktop Secret Service. Reads that may
// prompt go through libsecret's password calls (which unlock on demand);
// quiet reads search without the unlock flag and treat a locked item as
// "needs the prompt".
#include "secrets/store.h"

#include <algorithm>

#if TOLVAR_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace tolvar::secrets {

#if TOLVAR_HAVE_LIBSECRET

namespace {

// Stores named secrets as Secret Service items identified by two attributes, the service and the
// account. Calls that may prompt (get, set, remove) hold mutex_ and use libsecret's password
// functions. Quiet reads, listing and the availability test hold the quiet lock instead and first
// ask for a service object that has a running owner. Refusals and service failures come back as
// error values, or as "needs the prompt" from a quiet read. A build without libsecret gets the
// same methods, which store nothing.
const SecretSchema* schema() {
    // Static because the pointer is handed out to every call. The entry with a null name ends the
    // attribute list. With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming
    // it would hide the items already stored.
    static const SecretSchema s = {"app.tolvar.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

// Quiet reads of every store share one lock, as the interaction switch of
// the platform keychain is process-wide; here it also keeps them ordered.
std::mutex& quiet_mutex() {
    static std::mutex m;
    return m;
}

// Frees the GError on every return path. Each libsecret call gets a fresh guard, because GLib
// expects the error pointer to be null on entry.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error) g_error_free(error);
    }
};

// The service object, when a Secret Service answers on the session bus.
SecretService* reachable_service() {
    ErrorGuard err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
    if (!service) return nullptr;
    // A proxy can be created while no process owns the bus name, so a non-null service alone does
    // not prove that anything answers.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    if (!owner) {
        g_object_unref(service);
        return nullptr;
    }
    g_free(owner);
    // The reference passes to the caller; quiet_lookup, list and available each unref it.
    return service;
}

// Reports Missing only when the search succeeded and matched nothing. No service, a search error,
// a locked item and a value that is not text all become NeedsPrompt. MigratingStore depends on
// this: on Missing it reads the old service and copies what it finds over the current one, so a
// failure reported as Missing could overwrite a newer value.
QuietRead quiet_lookup(const std::string& service_name, std::string_view name) {
    SecretService* service = reachable_service();
    if (!service) return QuietRead::NeedsPrompt();
    // A string_view need not end in a null byte, and the C call needs one that does.
    std::string account(name);
    GHashTable* attributes = secret_attributes_build(schema(), "service", service_name.c_str(), "account",
                                                     account.c_str(), nullptr);
    ErrorGuard err;
    // No SECRET_SEARCH_UNLOCK: locked items are listed but never unlocked.
    GList* items = secret_service_search_sync(
        service, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err.error);
    g_hash_table_unref(attributes);
    QuietRead result = QuietRead::Missing();
    if (err.error) {
        result = QuietRead::NeedsPrompt();
    } else if (items) {
        // Several items may match, for instance in different collections; the first one decides
        // the result.
        auto* item = static_cast<SecretItem*>(items->data);
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        result = text ? QuietRead::Found(text) : QuietRead::NeedsPrompt();
        // The text points into the value, so this reference is dropped only after the result has
        // been built.
        if (value) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return result;
}

}  // namespace

// Keeps three outcomes apart: an error, an empty optional when there is no entry, and the text.
// MigratingStore turns to the old service only on the empty optional.
SecretResult<std::optional<std::string>> KeychainSecretStore::get(std::string_view name) {
    if (name.empty() || service_.empty()) return std::unexpected(std::string(refused));
    std::lock_guard lock(mutex_);
    std::string account(name);
    ErrorGuard err;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", service_.c_str(), "account",
                                               account.c_str(), nullptr);
    // The lookup returns null both on failure and when nothing matches, so the error has to be
    // tested before the value.
    if (err.error) return std::unexpected(std::string(no_safe_place));
    if (!value) return std::optional<std::string>{};
    std::string text(value);
    // Freed as soon as the copy exists, so neither return below has to release it.
    secret_password_free(value);
    if (!g_utf8_validate(text.data(), text.size(), nullptr)) return std::unexpected(std::string(no_safe_place));
    return std::optional<std::string>(std::move(text));
}

// An empty name or service gives NeedsPrompt here, where get returns the refused error.
SecretResult<QuietRead> KeychainSecretStore::get_quiet(std::string_view name) {
    if (name.empty() || service_.empty()) return QuietRead::NeedsPrompt();
    std::lock_guard lock(quiet_mutex());
    return quiet_lookup(service_, name);
}

SecretResult<> KeychainSecretStore::set(std::string_view name, std::string_view value) {
    if (name.empty() || service_.empty()) return std::unexpected(std::string(refused));
    std::lock_guard lock(mutex_);
    std::string account(name), text(value);
    // The label is only what a keyring viewer shows, for example "svc token" for service "svc" and
    // name "token". Lookups go by the attributes.
    std::string label = service_ + " " + account;
    ErrorGuard err;
    // Storing under the same attributes in the same collection replaces the item, so a repeated
    // set updates the value.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                             &err.error, "service", service_.c_str(), "account", account.c_str(),
                                             nullptr);
    if (!ok || err.error) return std::unexpected(std::string(no_safe_place));
    return {};
}

SecretResult<> KeychainSecretStore::remove(std::string_view name) {
    if (name.empty() || service_.empty()) return std::unexpected(std::string(refused));
    std::lock_guard lock(mutex_);
    std::string account(name);
    ErrorGuard err;
    // The returned boolean is false when nothing matched, which is no failure here. Only the error
    // is tested, so removing an absent name succeeds.
    secret_password_clear_sync(schema(), nullptr, &err.error, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.error) return std::unexpected(std::string(no_safe_place));
    return {};
}

SecretResult<std::vector<std::string>> KeychainSecretStore::list() {
    if (service_.empty()) return std::unexpected(std::string(refused));
    std::lock_guard lock(quiet_mutex());
    SecretService* service = reachable_service();
    if (!service) return std::unexpected(std::string(no_safe_place));
    // Only this app's schema and service: other programs' secrets share the
    // collection and must never be listed, let alone removed.
    GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), nullptr);
    ErrorGuard err;
    // Without the unlock and load flags this neither prompts nor fetches secrets; the names come
    // from attributes, which can be read on locked items too.
    GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err.error);
    g_hash_table_unref(attributes);
    std::vector<std::string> names;
    for (GList* it = items; it; it = it->next) {
        GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(it->data));
        if (!found) continue;
        const auto* account = static_cast<const gchar*>(g_hash_table_lookup(found, "account"));
        const auto* owner = static_cast<const gchar*>(g_hash_table_lookup(found, "service"));
        if (account && owner && service_ == owner) names.emplace_back(account);
        g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    // Tested after the list and the service are released, so the error path leaks neither; names
    // gathered so far are dropped.
    if (err.error) return std::unexpected(std::string(no_safe_place));
    // One account can turn up in several collections. unique drops only adjacent repeats, hence
    // the sort: b, a, b becomes a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool KeychainSecretStore::can_list() const { return true; }

// Says only that a service is running; the collection may still be locked.
bool KeychainSecretStore::available() {
    std::lock_guard lock(quiet_mutex());
    SecretService* service = reachable_service();
    if (!service) return false;
    g_object_unref(service);
    return true;
}

#else  // no libsecret: there is no safe place, and the store says so

SecretResult<std::optional<std::string>> KeychainSecretStore::get(std::string_view) {
    return std::unexpected(std::string(no_safe_place));
}
// NeedsPrompt rather than Missing, so a caller goes on to get, which reports the lack of a safe
// place.
SecretResult<QuietRead> KeychainSecretStore::get_quiet(std::string_view) { return QuietRead::NeedsPrompt(); }
SecretResult<> KeychainSecretStore::set(std::string_view, std::string_view) {
    return std::unexpected(std::string(no_safe_place));
}
SecretResult<> KeychainSecretStore::remove(std::string_view) { return std::unexpected(std::string(no_safe_place)); }
SecretResult<std::vector<std::string>> KeychainSecretStore::list() { return std::unexpected(std::string(no_safe_place)); }
bool KeychainSecretStore::can_list() const { return false; }
bool KeychainSecretStore::available() { return false; }

#endif

}  // namespace tolvar::secrets
