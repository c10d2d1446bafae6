// The secret store: secrets kept outside the database (the at-rest key,
// chat-server keys, tool-server tokens), reached only through SecretStore.
// On Linux the keychain is the freedesktop Secret Service (libsecret).
//
// One rule: a quiet read never shows a prompt and never unlocks anything; it
// answers NeedsPrompt instead, so start-up can stop and ask the person first.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::secrets {

inline constexpr std::string_view current_service = "app.tolvar.secrets";
inline constexpr std::string_view old_service = "app.tolvar.cloud-providers";
inline constexpr std::string_view availability_probe = "availability-probe";

inline constexpr std::string_view no_safe_place = "No safe place to keep a key on this device";
inline constexpr std::string_view refused = "the keychain refused the secret";

// Set by the app's keychain gate when the person lets the system ask;
// at_rest::prepare takes it with one exchange, so one agreement allows one
// prompting read.
inline std::atomic<bool> PROMPT_ALLOWED{false};

template <class T = void>
using SecretResult = std::expected<T, std::string>;

struct QuietRead {
    enum class Kind { Found, Missing, NeedsPrompt };
    Kind kind = Kind::Missing;
    std::string value;  // only for Found

    static QuietRead Found(std::string v) { return {Kind::Found, std::move(v)}; }
    static QuietRead Missing() { return {Kind::Missing, {}}; }
    static QuietRead NeedsPrompt() { return {Kind::NeedsPrompt, {}}; }
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // May show the system's prompt (for example to unlock the collection).
    virtual SecretResult<std::optional<std::string>> get(std::string_view name) = 0;
    virtual SecretResult<QuietRead> get_quiet(std::string_view name) = 0;
    virtual SecretResult<> set(std::string_view name, std::string_view value) = 0;
    // `delete` of the interface; a missing item is success.
    virtual SecretResult<> remove(std::string_view name) = 0;
    virtual SecretResult<std::vector<std::string>> list() { return std::vector<std::string>{}; }
    virtual bool can_list() const { return false; }
    virtual bool available() = 0;
};

using SharedSecretStore = std::shared_ptr<SecretStore>;

// Items of one service in the Secret Service: schema "app.tolvar.Secret",
// attributes service (the store's service name) and account (the item name).
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::string service) : service_(std::move(service)) {}

    SecretResult<std::optional<std::string>> get(std::string_view name) override;
    SecretResult<QuietRead> get_quiet(std::string_view name) override;
    SecretResult<> set(std::string_view name, std::string_view value) override;
    SecretResult<> remove(std::string_view name) override;
    // The item names of this service under the app's schema, and nothing else.
    SecretResult<std::vector<std::string>> list() override;
    bool can_list() const override;
    // Whether a Secret Service answers on the session bus.
    bool available() override;

    const std::string& service() const { return service_; }

private:
    std::string service_;
    std::mutex mutex_;  // get, set and remove hold it for the whole call
};

// The store the app uses: the current service, and entries that only the
// older service holds are moved over when first read.
class MigratingStore final : public SecretStore {
public:
    MigratingStore(SharedSecretStore current, SharedSecretStore old)
        : current_(std::move(current)), old_(std::move(old)) {}

    SecretResult<std::optional<std::string>> get(std::string_view name) override;
    SecretResult<QuietRead> get_quiet(std::string_view name) override;
    SecretResult<> set(std::string_view name, std::string_view value) override;
    SecretResult<> remove(std::string_view name) override;
    // Both services' names (each is the app's own), once each.
    SecretResult<std::vector<std::string>> list() override;
    bool can_list() const override { return current_->can_list(); }
    bool available() override { return current_->available(); }

private:
    void move_entry(std::string_view name, const std::string& value);

    SharedSecretStore current_;
    SharedSecretStore old_;
};

SharedSecretStore migrating_store();

// A store in memory, for tests that do not need the real service. The
// switches stand for the Secret Service's states.
class MemorySecretStore final : public SecretStore {
public:
    SecretResult<std::optional<std::string>> get(std::string_view name) override;
    SecretResult<QuietRead> get_quiet(std::string_view name) override;
    SecretResult<> set(std::string_view name, std::string_view value) override;
    SecretResult<> remove(std::string_view name) override;
    SecretResult<std::vector<std::string>> list() override;
    bool can_list() const override { return true; }
    bool available() override { return reachable; }

    bool reachable = true;                   // false: no service at all
    bool locked = false;                     // quiet reads answer NeedsPrompt
    std::optional<std::string> fail_reads;   // get and get_quiet fail with this text
    std::optional<std::string> fail_writes;  // set fails with this text
    int prompting_reads = 0;                 // how often get was called

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace tolvar::secrets
