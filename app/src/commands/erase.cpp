/*
 * Answers the data_wipe command by checking the confirmation, noting which keys must go, stopping
 * the services, closing the store, deleting the folder's entries and then removing the saved keys.
 * Control passes through nested waits: the command's blocking task waits in run_within for the
 * erase thread, and that thread waits in turn for the key step. The threads share the give-up
 * flags and the erase state, which outlive a wait that ran out. The order of steps matters: once
 * services_released is set, a failure is followed by a restart in place, so whatever can be
 * refused cheaply is checked before it.
 */
#include "commands/erase.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "chat_app/chat_app.h"
#include "commands/settings.h"
#include "failure_injection.h"
#include "startup/orchestration.h"
#include "startup/wipe.h"
#include "thread_name.h"
#include "utf8.h"

namespace tolvar::commands::settings {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

// Given to both slot waits in wipe_core, so together they may use about 4 s of the erase's 25 s.
constexpr std::chrono::milliseconds store_lock_budget{2'000};
// Also a marker: erase_closure compares a failure's detail with this text to recognise a refused
// second erase, so both places must use the constant.
constexpr std::string_view still_finishing = "the last erase is still finishing";
constexpr std::string_view given_up_nothing_more = "the erase was given up on and changed nothing more";

CoreError failure(std::string detail) { return CoreError::storage(std::move(detail)); }

struct WipeArgs {
    std::string confirm;
    bool remove_models = false;
    // Only a request: wipe_core acts on it when start-up reports the key as lost too.
    bool key_lost = false;
};

// The references are borrowed from what erase_closure holds, so a Wipe must not outlive that call;
// work that may run on longer gets copies of the shared pointers instead.
struct Wipe {
    ipc::Host& host;
    Startup& startup;
    Store& store;
    ChatApp& app;
    // Shared: a key step that overruns keeps it after the erase has answered.
    secrets::SharedSecretStore secrets;
    GiveUp given_up;
};

// Clears the erase-running flag however the erase ends.
class RunningFlag {
public:
    // Expects the flag to be set already. Built before the exchange in wipe_core succeeds, it
    // would let a refused erase clear the flag of the one still running.
    explicit RunningFlag(startup::EraseState& state) : state_(state) {}
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    ~RunningFlag() { state_.running.store(false); }

private:
    startup::EraseState& state_;
};

Result<> wipe_core(const Wipe& w, const WipeArgs& args) {
    const bool lost_key = args.key_lost && w.startup.key_lost();
    // Case counts: "erase" is refused.
    if (utf8::trim(utf8::lossy(args.confirm)) != "ERASE")
        return std::unexpected(CoreError(startup::write_blocked("Type ERASE to confirm")));
    const fs::path data_dir = w.startup.data_dir();
    if (data_dir.empty()) return std::unexpected(CoreError(errors::StoreUnavailable{}));
    if (w.startup.with_report([](startup::StartupReport& r) { return r.already_running; }))
        return std::unexpected(CoreError(startup::write_blocked("Close the other Tolvar window before erasing.")));

    auto& erase = *w.startup.erase_state;
    bool idle = false;
    // Test and set are one step, so of two erases starting together one is refused. An erase that
    // already answered with a timeout keeps the flag until its thread leaves wipe_core.
    if (!erase.running.compare_exchange_strong(idle, true)) return std::unexpected(failure(std::string(still_finishing)));
    RunningFlag running(erase);
    auto gave_up = [&] { return w.given_up->load(); };

    // The ids whose keys go, read while the store is still open.
    std::vector<std::string> ids;
    bool ids_unknown = false;
    // The slot callback returns nothing, so a listing error is carried out here and returned after
    // the slot call.
    std::optional<CoreError> id_error;
    // An open store gives the current ids, which are also cached for a later attempt. With the
    // store closed the cached ids stand in, and with neither the ids stay unknown until the checks
    // below.
    bool taken = w.store.db->try_with_slot(store_lock_budget, gave_up, [&](std::optional<db::Connection>& conn) {
        if (conn) {
            auto listed = w.app.provider_ids(*conn);
            if (!listed) {
                id_error = std::move(listed).error();
                return;
            }
            ids = *listed;
            w.startup.set_erase_key_ids(ids);
        } else if (auto cached = w.startup.erase_key_ids()) {
            ids = *cached;
        } else {
            ids_unknown = true;
        }
    });
    if (!taken) return std::unexpected(failure("the app was busy and the erase changed nothing"));
    if (id_error) return std::unexpected(std::move(*id_error));

    // Asked before note_pending_keys runs below, so the answer is about an earlier erase. Its ids
    // join this run's and are recorded again with them.
    const bool noted = startup::wipe::keys_note_exists(data_dir);
    // Keeps an id from being added twice: with ids holding just "openai", the eleven lost-key ids
    // bring the list to 11, not 12.
    auto add = [&](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (noted)
        for (const auto& id : startup::wipe::pending_key_ids(data_dir)) add(id);
    if (lost_key)
        for (const auto& id : lost_key_provider_ids()) add(id);
    // Refused only when nothing can name the keys: no store or cached ids, no note, no lost-key
    // list and a secret store that cannot list. Going on would delete the store and leave keys
    // behind unnamed.
    if (!noted && !lost_key && ids_unknown && !w.secrets->can_list())
        return std::unexpected(CoreError(errors::StoreUnavailable{}));

    if (gave_up()) return std::unexpected(failure(std::string(given_up_nothing_more)));
    // Recorded before anything is stopped or deleted, so an interruption later on still leaves the
    // list of keys to remove.
    if (!startup::wipe::note_pending_keys(data_dir, ids))
        return std::unexpected(failure("could not record the saved keys to remove, so nothing was changed"));

    // The last exit that needs no restart.
    if (gave_up()) return std::unexpected(failure(std::string(given_up_nothing_more)));
    erase.erasing.store(true);
    w.startup.erase_count->fetch_add(1);
    w.startup.ingest_stops->cancel_running();
    // Set before the services are released, so a failure from here on makes erase_closure reopen
    // them even if only some had stopped.
    erase.services_released.store(true);

    const std::size_t behind = w.app.release_for_wipe();

    if (!w.store.db->try_with_slot(store_lock_budget, gave_up, [](std::optional<db::Connection>& conn) { conn.reset(); }))
        return std::unexpected(failure("the app was busy and no file was removed"));
    failure_injection::gate_at("erase::store_released");
    // A job that outlived its stop may still be using the folder, so any count above zero ends the
    // erase before a file goes.
    if (behind > 0) return std::unexpected(failure(fmt::format("{} background job(s) did not stop in time", behind)));
    if (gave_up()) return std::unexpected(failure(std::string(given_up_nothing_more)));

    // Keys are removed in a step of their own below, so none go here.
    auto no_keys = [](std::string_view) -> Result<> { return {}; };
    // A failure here returns with the keys note still in place, as it is cleared only after the
    // keys are gone.
    TRY(startup::wipe::erase_everything(data_dir, {}, no_keys, args.remove_models, gave_up));

    // The guard's generation moves when start-up re-runs: a late key step stops then.
    std::shared_ptr<std::atomic<std::uint64_t>> generation(w.startup.erase_state, &erase.generation);
    // The generation pointer shares ownership of the whole erase state, so a late key step can
    // still read it. If it was 4 here and start-up moves it to 5, that step stops at its next
    // check.
    KeyRemoval checks{w.given_up, std::make_shared<std::atomic<bool>>(false), generation, generation->load()};
    auto removed = chat_app::bounded_call("keys", keys_budget, [secrets = w.secrets, ids, checks] {
        return remove_saved_keys(*secrets, ids, checks);
    });
    // The outer layer is empty when no answer came within the budget; the inner one is the
    // removal's own result. Raising the step's flag reaches the late task because its copy of
    // checks shares it.
    if (!removed) {
        checks.step_given_up->store(true);
        return std::unexpected(failure("a saved key could not be removed in time"));
    }
    TRY(std::move(*removed));
    startup::wipe::clear_pending_keys(data_dir);
    return {};
}

// After an erase, or a failure once the services were stopped: start-up runs
// again in this process and reopens the store and the services over what is
// left (a new, empty store after a full erase).
void reopen(const Wipe& w) {
    auto& erase = *w.startup.erase_state;
    w.app.reopen_after_wipe();
    erase.erasing.store(false);
    // Lowered so that a later erase failing early is not taken for one that had stopped the
    // services.
    erase.services_released.store(false);
    startup::restart_in_place_within(w.host, startup::Budget{startup::launch_budget_secs, 0});
}

Result<> erase_closure(ipc::Host& host, const WipeArgs& args, const GiveUp& given_up) {
    auto secrets = secrets::migrating_store();
    auto startup = host.states().get<Startup>();
    auto store = host.states().get<Store>();
    auto app = host.states().get<ChatApp>();
    if (!startup || !store || !app) return std::unexpected(CoreError(errors::StoreUnavailable{}));
    Wipe w{host, *startup, *store, *app, std::move(secrets), given_up};
    auto wiped = wipe_core(w, args);
    if (!wiped) {
        // This refusal comes from a second erase. The services_released flag it would see belongs
        // to the first one, and reopening on it would restart services under a deletion in
        // progress.
        const bool finishing = wiped.error().is<errors::StorageFailure>() &&
                               wiped.error().as<errors::StorageFailure>()->detail == still_finishing;
        if (!finishing && startup->erase_state->services_released.load()) reopen(w);
        return wiped;
    }
    // Only a successful erase gives up the instance lock before reopening; a failed one reopens
    // without this step.
    startup->release_instance_lock();
    reopen(w);
    return {};
}

Outcome data_wipe(Invocation& in) {
    WipeArgs args;
    args.confirm = TRY(in.arg<std::string>("confirm"));
    args.remove_models = TRY(in.arg<bool>("removeModels"));
    args.key_lost = TRY(in.optional_arg<bool>("keyLost")).value_or(false);
    ipc::Host* host = &in.app();
    // Captures the host pointer and copies, not the invocation, because the erase thread can still
    // be running after the command has answered.
    auto done = in.run_blocking([host, args] {
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        return run_within(erase_budget, given_up, [host, args, given_up] { return erase_closure(*host, args, given_up); });
    });
    if (!done) return std::unexpected(ipc::CommandFailure(failure("the erase task ended unexpectedly")));
    if (!*done) return std::unexpected(ipc::CommandFailure(std::move(*done).error()));
    return json::Value(nullptr);
}

}  // namespace

// Stands in for the ids the store would have given when its key is lost. The list is built once,
// on first use, and the reference stays valid afterwards.
const std::vector<std::string>& lost_key_provider_ids() {
    static const std::vector<std::string> ids = {"openai",  "anthropic", "gemini",     "mistral",         "groq",    "qwen",
                                                 "moonshot", "minimax",   "openrouter", "internet-server", "provider"};
    return ids;
}

Result<> run_within(std::chrono::milliseconds budget, const GiveUp& give_up, std::function<Result<>()> work) {
    // Owned by both the waiter and the thread, so a thread that finishes after the timeout still
    // writes into live memory.
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Result<>> result;
        // Kept apart from result, which stays empty when work throws; waiting on result alone
        // would then use up the whole budget.
        bool ended = false;
    };
    auto slot = std::make_shared<Slot>();
    try {
        std::thread([slot, work = std::move(work)] {
            thread_name::set_current("tolvar-erase");
            std::optional<Result<>> result;
            // An exception leaving a thread's function would end the process.
            try {
                result = work();
            } catch (...) {
                // Ends without a result.
            }
            // Taken only after work has returned: wait_for must lock this mutex again to time out,
            // so holding it during work would defeat the budget.
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(result);
            slot->ended = true;
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(failure("the erase could not start"));
    }
    std::unique_lock lock(slot->mutex);
    // The predicate also covers work that ended before the wait began, and wake-ups without a
    // result.
    if (!slot->cv.wait_for(lock, budget, [&] { return slot->ended; })) {
        give_up->store(true);
        return std::unexpected(failure("the erase did not finish in time"));
    }
    if (!slot->result) return std::unexpected(failure("the erase task ended unexpectedly"));
    return std::move(*slot->result);
}

Result<> remove_saved_keys(secrets::SecretStore& secrets, const std::vector<std::string>& ids, const KeyRemoval& checks) {
    // Asked before each removal, not during one, so a call already inside the secret store runs to
    // its end. A null generation skips that check.
    auto stopped = [&] {
        return checks.erase_given_up->load() || checks.step_given_up->load() ||
               (checks.generation && checks.generation->load() != checks.generation_at_start);
    };
    auto remove = [&](const std::string& name) -> Result<> {
        if (stopped()) return std::unexpected(failure("the erase was given up on and removed no more keys"));
        if (!secrets.remove(name)) return std::unexpected(failure("could not remove a saved key"));
        return {};
    };
    // The provider keys first, so a keychain that cannot list still loses them.
    for (const auto& id : ids) TRY(remove("provider-key:" + id));
    std::vector<std::string> listed;
    if (secrets.can_list()) {
        auto names = secrets.list();
        if (!names) return std::unexpected(failure("could not list the saved keys"));
        listed = std::move(*names);
    }
    const auto names = startup::wipe::saved_key_names(ids, listed);
    // Counts on saved_key_names putting the ids' own names first, as those went above: with 2 ids
    // and 5 names, this removes the third to the fifth.
    for (auto name = names.begin() + static_cast<std::ptrdiff_t>(ids.size()); name != names.end(); ++name) TRY(remove(*name));
    // Reached only when the removals before it succeeded, so a stop or failure earlier does not
    // get to this key.
    return remove(std::string(startup::wipe::at_rest_key_name));
}

void register_erase_commands(ipc::BodyRegistry& registry) {
    registry.add("data_wipe", data_wipe, ipc::CommandFailure(failure("the erase task ended unexpectedly")));
}

}  // namespace tolvar::commands::settings
