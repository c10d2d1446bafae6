/*
 * Runs a device's end of the link: it serves paired clients, dials paired computers, pairs new
 * ones and reports how things stand. The blocking methods mostly hand a coroutine to one runtime
 * and wait for it; that coroutine takes the lock on state_, which guards the endpoint, the dialers
 * cached by device key and the serving set. Serving and dialing share one endpoint, bound at first
 * need, and stop_serving ends both. Hellos run on threads of their own so that a silent computer
 * cannot hold a caller for long. models() stores the listing and marks that peers() and marks()
 * later answer from without using the network.
 */
#include "service.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app_log.h"
#include "ascii.h"
#include "device_link/primitives.h"
#include "frame.h"
#include "join.h"
#include "key_file.h"
#include "pairs.h"
#include "remote_chat.h"
#include "sync/peers.h"
#include "timing.h"

namespace tolvar::link::service {

namespace {

using device_link::DeviceKind;
using device_link::DeviceRole;
using peer::LinkError;

// How long a caller waits for a hello. It bounds the wait, not the hello itself, which goes on in
// its own thread after the caller has given up.
constexpr auto check_limit = std::chrono::seconds(3);
constexpr auto lookup_limit = std::chrono::seconds(3);
// The same span as the 300'000 ms that pair_start_as adds for a code's expiry. The two are written
// separately, so change them together, or a code would outlast the time its device can be found,
// or the other way round.
constexpr auto discoverable_span = std::chrono::seconds(300);

constexpr std::string_view switch_on_first = "Switch on \"Use Tolvar from your other devices\" first.";
constexpr std::string_view no_network = "This device is not on a network. Connect it to your Wi-Fi and try again.";
constexpr std::string_view not_paired = "That device is not paired.";
constexpr std::string_view key_damaged = "That computer's key is damaged.";
constexpr std::string_view blocked_text = "All connections are blocked in your network settings.";
constexpr std::string_view record_failed = "The network record could not be written, so nothing was sent.";

std::string trimmed(std::string text) { return std::string(ascii::trim(text)); }

// Asks the system's hostname command. Error output is discarded, and a pipe that cannot be opened
// or a command that prints nothing gives an empty string, which default_device_name takes as a
// sign to use its fixed text.
std::string run_hostname() {
    std::string out;
    if (FILE* pipe = ::popen("hostname 2>/dev/null", "r")) {
        // A read takes at most 255 characters, so the loop appends pieces until the output ends; a
        // longer name is put together rather than cut. The trailing newline goes in the trim
        // below.
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return trimmed(out);
}

std::string kind_word(DeviceKind kind) { return std::string(device_link::name_of(kind)); }

// Filters address texts down to those worth dialing. An entry that does not parse, has port 0 or
// is not a local address is skipped without an error, so one bad entry does not spoil the others
// and the result may be empty. The address is built from the standard printed form, not from the
// text as given.
std::vector<quic::Address> usable_addresses(const std::vector<std::string>& texts, bool allow_loopback) {
    std::vector<quic::Address> out;
    for (const auto& text : texts) {
        pairing::IpAddress ip;
        std::uint16_t port = 0;
        auto printed = pairing::standard_socket_addr(text, &ip, &port);
        if (!printed || port == 0 || !pairing::is_local_ip(ip, allow_loopback)) continue;
        if (auto address = quic::Address::parse(*printed)) out.push_back(*address);
    }
    return out;
}

// Reads back the comma list that joined() writes, dropping empty pieces. For "a,,b" it takes "a"
// at 0, finds nothing between the commas at 2, takes "b" at 3, then moves to 5, past the size of
// 4, and stops. No hint and an empty hint both give an empty list.
std::vector<std::string> split_hint(const std::optional<std::string>& hint) {
    std::vector<std::string> out;
    if (!hint) return out;
    std::size_t at = 0;
    while (at <= hint->size()) {
        auto comma = hint->find(',', at);
        // The last piece has no comma after it, so the end of the text stands in for one. The step
        // to comma + 1 then goes past the size, which is what ends the loop.
        if (comma == std::string::npos) comma = hint->size();
        if (comma > at) out.push_back(hint->substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// The separator is added only once something has been written, so leading empty parts leave no
// stray comma. An empty list gives an empty string, which pair_join_as turns into no hint at all.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

json::Value model_json(const wire::ModelInfo& m) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    v["name"] = m.name;
    // The optional fields are left out when the computer did not state them, so a reader can tell
    // "not known" from a plain false or zero.
    if (m.vision) v["vision"] = *m.vision;
    if (m.can_think) v["canThink"] = *m.can_think;
    if (m.thinking_default) v["thinkingDefault"] = *m.thinking_default;
    if (m.tps) v["tps"] = *m.tps;
    return v;
}

LinkError from_block(const runtime::BlockError& error) { return LinkError::failed(error.text); }

// A hello whose caller may stop waiting: the thread that runs it keeps
// what it needs, and the caller reads the answer once it is there.
struct Pending {
    // Guards answer. The hello thread fills answer under this mutex and then signals done; a
    // waiter tests answer under the same mutex, so an answer that arrives before the wait begins
    // is not missed.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<peer::Hello, LinkError>> answer;
};

}  // namespace

// Tries the two environment variables, then the hostname command, then a fixed text, so the result
// is not empty. A variable that holds nothing but white space counts as unset.
std::string default_device_name() {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* value = std::getenv(variable); value && !trimmed(value).empty()) return trimmed(value);
    if (auto name = run_hostname(); !name.empty()) return name;
    return "This computer";
}

// Builds the settings for a data directory. Fields not set here keep the defaults of LinkConfig,
// and the bind address changes only when discovery allows loopback.
LinkConfig app_config(const std::filesystem::path& data_dir) {
    LinkConfig config;
    config.key_path = data_dir / std::string(key_file_name);
    config.default_name = default_device_name();
    config.discovery = discovery::settings();
    // Only the test seam allows loopback: such a device then lives on 127.0.0.1.
    if (config.discovery.allow_loopback) config.bind = "127.0.0.1:0";
    return config;
}

json::Value to_json(const LinkStatus& s) {
    json::Value v = json::Value::object();
    v["canServe"] = s.can_serve;
    v["enabled"] = s.enabled;
    v["serving"] = s.serving;
    v["name"] = s.name;
    v["deviceId"] = s.device_id;
    v["pairedCount"] = s.paired_count;
    v["pairingOpen"] = s.pairing_open;
    v["paused"] = s.paused;
    // The count is taken from the list of names, and the discoverable flag further down from the
    // seconds left, so the pairs of values in one answer cannot disagree.
    v["connected"] = static_cast<std::uint64_t>(s.connected_names.size());
    v["connectedNames"] = s.connected_names;
    v["discoverable"] = s.discoverable_seconds > 0;
    v["discoverableSeconds"] = s.discoverable_seconds;
    return v;
}

std::string models_json(const std::vector<RemoteDevice>& devices) { return to_json(devices).dump(); }

json::Value to_json(const std::vector<RemoteDevice>& devices) {
    json::Value list = json::Value::array();
    for (const auto& d : devices) {
        json::Value v = json::Value::object();
        v["provider"] = d.provider;
        v["key"] = d.key;
        v["name"] = d.name;
        v["kind"] = kind_word(d.kind);
        v["reachable"] = d.reachable;
        // Unlike the optional model fields, this key is written even when there is nothing to
        // report, as an explicit null.
        v["problem"] = d.problem ? json::Value(*d.problem) : json::Value(nullptr);
        json::Value models = json::Value::array();
        for (const auto& m : d.models) models.push_back(model_json(m));
        v["models"] = std::move(models);
        list.push_back(std::move(v));
    }
    return list;
}

// Tells the observer who is connected. The observer is copied under one lock and the snapshot is
// built under another, and both are released before the call, so an observer may call back into
// observe() or set_name() without meeting a lock that its own thread holds.
void LinkService::Shared::notify() {
    std::function<void(const Sharing&)> copy;
    {
        std::lock_guard lock(observer_mutex);
        copy = observer;
    }
    if (!copy) return;
    Sharing snapshot;
    {
        std::lock_guard lock(host_mutex);
        // Without a host the snapshot keeps its default values, and the observer is still called.
        // That is how it learns that serving has ended.
        if (host) {
            snapshot.names = host->connected();
            snapshot.serving = true;
            snapshot.paused = paused.load();
        }
    }
    copy(snapshot);
}

std::shared_ptr<LinkService> LinkService::create(LinkConfig config, device_link::DeviceStore store,
                                                 std::shared_ptr<backend::Audit> audit,
                                                 std::shared_ptr<backend::ChatBackend> backend) {
    return std::make_shared<LinkService>(std::move(config), std::move(store), std::move(audit), std::move(backend));
}

LinkService::LinkService(LinkConfig config, device_link::DeviceStore store, std::shared_ptr<backend::Audit> audit,
                         std::shared_ptr<backend::ChatBackend> backend)
    : config_(std::move(config)), store_(std::move(store)), audit_(std::move(audit)), backend_(std::move(backend)) {
    auto stored = device_link::read_pref(*store_.db(), "name");
    // Two layers are tested here: whether the preference could be read, and whether it holds a
    // name. If either fails, the configured default is used, and whichever text is chosen goes
    // through clean_name.
    name_ = device_link::clean_name(stored && *stored ? **stored : config_.default_name);
    kind_->kind = config_.kind;
}

// Does a shorter teardown than stop_serving, because a destructor can neither await the state lock
// nor make a shared pointer to its own object. It does not wait for the responder to finish.
LinkService::~LinkService() {
    // A service dropped while serving still ends its threads: the endpoint
    // closes first, so none of them is left waiting on it.
    auto guard = state_.try_lock();
    if (!guard) return;
    auto& state = **guard;
    state.dialers.clear();
    if (state.endpoint) state.endpoint->close();
    if (state.serving) {
        if (state.serving->responder) state.serving->responder->abort();
        state.serving->accept->stop_all();
    }
}

// Takes effect at the next start_serving, which reads the listener once and hands it to the accept
// loop. A loop that is already running keeps the listener it was started with.
void LinkService::set_sync_listener(std::shared_ptr<endpoint::SyncListener> listener) {
    std::lock_guard lock(sync_mutex_);
    sync_ = std::move(listener);
}

// Picks up a name that was stored by other means than set_name. If it cannot be read or none is
// stored, the current name stays. The name lock is released before the host lock is taken, so the
// two are not nested here.
void LinkService::reload_name() {
    auto stored = device_link::read_pref(*store_.db(), "name");
    if (!stored || !*stored) return;
    auto clean = device_link::clean_name(**stored);
    {
        std::lock_guard lock(name_mutex_);
        name_ = clean;
    }
    std::lock_guard lock(shared_->host_mutex);
    if (shared_->host) shared_->host->set_name(clean);
}

std::string LinkService::my_name() const {
    std::lock_guard lock(name_mutex_);
    return name_;
}

DeviceKind LinkService::kind() const {
    std::lock_guard lock(kind_->mutex);
    return kind_->kind;
}

// Replaces the previous observer; there is one at a time. It is not called at once with the
// current state, only at the next change.
void LinkService::observe(std::function<void(const Sharing&)> observer) {
    std::lock_guard lock(shared_->observer_mutex);
    shared_->observer = std::move(observer);
}

// With loopback allowed, the endpoint's own addresses are listed, leaving out those without a
// standard printed form. Otherwise the choice is left to direct_addrs.
std::vector<std::string> LinkService::addrs_of(const quic::Endpoint& endpoint) const {
    if (!config_.discovery.allow_loopback) return endpoint::direct_addrs(endpoint);
    std::vector<std::string> out;
    for (const auto& address : endpoint::own_addresses(endpoint))
        if (auto printed = pairing::standard_socket_addr(address.text())) out.push_back(*printed);
    return out;
}

// Blocks the calling thread until the coroutine ends, and folds two kinds of failure into one: the
// runtime not completing the work, and the work itself returning an error. Callers therefore have
// a single LinkError to look at.
template <class T>
std::expected<T, LinkError> LinkService::run(asio::awaitable<std::expected<T, LinkError>> body) {
    auto done = runtime_.get().block_on(std::move(body));
    if (!done) return std::unexpected(from_block(done.error()));
    return std::move(*done);
}

// Returns the shared endpoint, binding it if there is none or the last one has closed. The caller
// must hold the state lock and keep it until this returns, because state is a reference into what
// that lock guards.
asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, LinkError>> LinkService::ensure_endpoint(
    std::shared_ptr<LinkService> self, LinkState& state) {
    if (state.endpoint && !state.endpoint->is_closed()) co_return state.endpoint;
    auto key = load_or_create_key(self->config_.key_path);
    if (!key) co_return std::unexpected(LinkError::failed(key.error().text));
    quic::Options options;
    options.seed = *key;
    // The options have their own copy of the key by now, so the one held here is wiped before
    // anything else can return early. sodium_memzero is used because an ordinary memset on a value
    // not read again may be optimised away.
    sodium_memzero(key->data(), key->size());
    options.bind = self->config_.bind;
    options.idle = self->config_.idle;
    auto bound = quic::Endpoint::bind(std::move(options));
    if (!bound) co_return std::unexpected(LinkError::failed("Could not start the device link: " + bound.error().text));
    state.endpoint = std::move(*bound);
    // Cached dialers were made for the endpoint that has just been replaced. Keeping them would
    // send later calls through a closed endpoint, so dialer_for has to make new ones.
    state.dialers.clear();
    co_return state.endpoint;
}

// Brings up the host, the accept loop and the discovery responder under one hold of the state
// lock, so two starts cannot both build them. The result is true if this call started serving and
// false if it was already running; enable() and resume() take both as success.
asio::awaitable<std::expected<bool, LinkError>> LinkService::start_serving(std::shared_ptr<LinkService> self) {
    if (self->erasing_) co_return std::unexpected(LinkError::failed(std::string(erasing_text)));
    auto guard = co_await self->state_.lock();
    if (!guard) co_return std::unexpected(LinkError::failed("the device link was stopped"));
    auto& state = **guard;
    if (state.serving) co_return false;
    auto endpoint = co_await ensure_endpoint(self, state);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    const auto own_id = endpoint::key_text((*endpoint)->public_key());
    auto host = host::Host::with_kind_and_limit({own_id, self->my_name(),
                                                 std::make_shared<pairs::StorePairs>(self->store_), self->backend_,
                                                 self->audit_, self->offers_, self->kind_, self->limit_});
    auto tasks = std::make_shared<Tasks>();
    std::shared_ptr<endpoint::SyncListener> sync;
    {
        std::lock_guard lock(self->sync_mutex_);
        sync = self->sync_;
    }
    // The loop gets a plain pointer to the task set it runs in, since a shared one would make the
    // set keep itself alive. The Serving record holds the set instead, so the set has to be
    // stopped before that record is let go.
    tasks->spawn([parts = endpoint::AcceptParts{*endpoint, host, sync, tasks.get()}](
                     std::stop_token token) { endpoint::accept_loop(token, parts); });
    std::optional<runtime::Task> responder;
    auto& rt = self->runtime_.get();
    // Discovery is optional: if the port cannot be bound, serving goes on without a responder, and
    // devices that already know an address can still connect.
    if (auto socket = discovery::bind_responder(rt.context().get_executor(), self->config_.discovery.responder)) {
        // The reply handler lives as long as the responder task. Weak pointers keep it from
        // holding the endpoint or the service alive, and once either is gone it reports no
        // addresses.
        std::weak_ptr<quic::Endpoint> weak = *endpoint;
        std::weak_ptr<LinkService> weak_self = self;
        auto handler = discovery::reply_handler(
            own_id, *self->offers_,
            [weak, weak_self]() -> std::vector<std::string> {
                auto e = weak.lock();
                auto s = weak_self.lock();
                if (!e || !s) return {};
                return s->addrs_of(*e);
            },
            self->visibility_);
        responder = rt.spawn(discovery::respond(std::move(*socket), self->config_.discovery.allow_loopback,
                                                std::move(handler)));
    }
    // The pause flag lives in shared_ and outlasts a host, so a host created while sharing is
    // paused has to be told. enable() and disable() clear the flag before they start or stop
    // serving.
    if (self->shared_->paused) host->pause();
    // The callback holds shared_ and not the service, so a host that is still in use does not keep
    // the service alive.
    host->on_change([shared = self->shared_] { shared->notify(); });
    {
        std::lock_guard lock(self->shared_->host_mutex);
        self->shared_->host = host;
    }
    state.serving = Serving{host, tasks, std::move(responder)};
    // The state lock is released before the observer runs, so the observer is free to call methods
    // that need that lock.
    guard->release();
    self->shared_->notify();
    co_return true;
}

// Ends serving and dialing alike. When nothing is being served it still drops the dialers and
// closes the endpoint, and it still returns true. Moving the serving record out of the state first
// means a second stop finds nothing left to end.
asio::awaitable<std::expected<bool, LinkError>> LinkService::stop_serving(std::shared_ptr<LinkService> self) {
    auto guard = co_await self->state_.lock();
    if (!guard) co_return std::unexpected(LinkError::failed("the device link was stopped"));
    auto& state = **guard;
    std::optional<Serving> serving = std::exchange(state.serving, std::nullopt);
    if (serving) {
        // An empty callback does two things: connections that close during the stop no longer
        // reach the observer one by one, and the host lets go of shared_, which in turn points to
        // the host. The single notice at the end reports the final state.
        serving->host->on_change([] {});
        {
            std::lock_guard lock(self->shared_->host_mutex);
            self->shared_->host.reset();
        }
        if (serving->responder) {
            serving->responder->abort();
            // Its socket closes as it ends; a start right after binds the port again.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Waits in 50 steps of 10 ms, so about half a second at most, and then goes on whether
            // or not the responder has ended. The state lock is held throughout, so a new start
            // has to wait as well.
            for (int i = 0; i < 50 && !serving->responder->finished(); ++i) {
                std::error_code ignored;
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        }
    }
    // Connections are dropped through their dialers before the endpoint closes. A caller may still
    // hold a shared pointer to a dialer, so clearing the map alone would not end its connection.
    for (auto& [key, dialer] : state.dialers) dialer->drop_connection();
    state.dialers.clear();
    if (auto endpoint = std::exchange(state.endpoint, nullptr)) endpoint->close();
    // The endpoint is closed, so every connection and stream thread ends now.
    if (serving) serving->accept->stop_all();
    guard->release();
    self->shared_->notify();
    co_return true;
}

std::expected<void, LinkError> LinkService::enable() {
    if (erasing_) return std::unexpected(LinkError::failed(std::string(erasing_text)));
    if (!config_.can_serve)
        return std::unexpected(LinkError::failed("This device connects to your computer; it cannot be connected to."));
    // The switch is stored before serving starts. If the start then fails, the caller gets the
    // error but the switch stays on, and a later resume() tries again.
    if (auto written = device_link::write_pref(*store_.db(), "enabled", "1"); !written)
        return std::unexpected(LinkError::from(written.error()));
    shared_->paused = false;
    auto started = run(start_serving(shared_from_this()));
    if (!started) return std::unexpected(started.error());
    app_log::write(app_log::Category::Link, "The device link turned on.");
    return {};
}

// The switch is stored first, and if that fails nothing else changes and serving goes on. Open
// pairing codes are closed before the stop, so none can be used while it runs.
std::expected<void, LinkError> LinkService::disable() {
    if (auto written = device_link::write_pref(*store_.db(), "enabled", "0"); !written)
        return std::unexpected(LinkError::from(written.error()));
    offers_->close();
    shared_->paused = false;
    (void)run(stop_serving(shared_from_this()));
    app_log::write(app_log::Category::Link, "The device link turned off.");
    return {};
}

// Starts serving only if this device can serve and the stored switch is on; in other cases it does
// nothing and reports success. Unlike enable(), it neither writes the switch nor clears a pause.
std::expected<void, LinkError> LinkService::resume() {
    if (!config_.can_serve) return {};
    if (!device_link::switch_on(*store_.db())) return {};
    auto started = run(start_serving(shared_from_this()));
    if (!started) return std::unexpected(started.error());
    return {};
}

// Collects values from the state, the store, the offers and the host one after another, under
// separate locks, so a change in between can show in one field and not yet in another. A read that
// fails leaves its field at the default instead of failing the whole status.
LinkStatus LinkService::status() {
    LinkStatus s;
    auto serving = runtime_.get().block_on(is_serving(state_));
    s.serving = serving && *serving;
    s.can_serve = config_.can_serve;
    s.enabled = device_link::switch_on(*store_.db());
    s.name = my_name();
    auto id = store_.db()->with_conn([](db::Connection& conn) { return sync::local_device_id(conn); });
    if (id) s.device_id = *id;
    if (auto clients = store_.list(DeviceRole::client)) s.paired_count = clients->size();
    s.pairing_open = offers_->is_open(std::chrono::steady_clock::now());
    {
        std::lock_guard lock(shared_->host_mutex);
        if (shared_->host) s.connected_names = shared_->host->connected();
    }
    // A pause is reported only while serving, so a flag left over from an earlier run does not
    // show as paused.
    s.paused = s.serving && shared_->paused.load();
    s.discoverable_seconds = static_cast<std::uint64_t>(visibility_->left(std::chrono::steady_clock::now()).count());
    return s;
}

// Returns the time left after the change. One reading of the clock serves both steps, so time
// passing between them cannot shorten the answer.
std::uint64_t LinkService::set_discoverable(bool on) {
    const auto now = std::chrono::steady_clock::now();
    if (on) visibility_->show_for(discoverable_span, now);
    else visibility_->hide();
    return static_cast<std::uint64_t>(visibility_->left(now).count());
}

// Returns the name as cleaned, which may differ from what was passed in. The store is written
// first, so a failed write leaves the name in memory and at the host as it was.
std::expected<std::string, LinkError> LinkService::set_name(std::string_view name) {
    auto clean = device_link::clean_name(name);
    if (auto written = device_link::write_pref(*store_.db(), "name", clean); !written)
        return std::unexpected(LinkError::from(written.error()));
    {
        std::lock_guard lock(name_mutex_);
        name_ = clean;
    }
    std::lock_guard lock(shared_->host_mutex);
    if (shared_->host) shared_->host->set_name(clean);
    return clean;
}

// Reports the id of an endpoint that already exists and does not bind one, unlike endpoint_now.
// Any failure, a missing endpoint included, becomes an empty result.
std::optional<std::string> LinkService::endpoint_id() {
    // The service goes in as a parameter, which the coroutine frame keeps, and not as a capture,
    // which would live in the lambda object. The other coroutine lambdas in this class follow the
    // same rule.
    auto body = [](std::shared_ptr<LinkService> self) -> asio::awaitable<std::expected<std::string, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard || !(*guard)->endpoint) co_return std::unexpected(LinkError::failed("no endpoint"));
        co_return endpoint::key_text((*guard)->endpoint->public_key());
    };
    auto id = run(body(shared_from_this()));
    if (!id) return std::nullopt;
    return *id;
}

// Gives the shared endpoint and binds it if needed, without starting to serve. This is what lets a
// device with serving switched off still sync and join a computer.
std::expected<std::shared_ptr<quic::Endpoint>, LinkError> LinkService::endpoint_now() {
    auto body = [](std::shared_ptr<LinkService> self)
        -> asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard) co_return std::unexpected(LinkError::failed("the device link was stopped"));
        co_return co_await ensure_endpoint(self, **guard);
    };
    return run(body(shared_from_this()));
}

std::expected<sync_transport::LocalEnd, LinkError> LinkService::sync_endpoint() {
    if (erasing_) return std::unexpected(LinkError::failed(std::string(erasing_text)));
    auto endpoint = endpoint_now();
    if (!endpoint) return std::unexpected(endpoint.error());
    return sync_transport::LocalEnd{*endpoint, endpoint::key_text((*endpoint)->public_key()), addrs_of(**endpoint)};
}

// Asks the network for a device by its public key for as long as the window lasts. No reply and a
// failed lookup look the same to the caller.
std::optional<discovery::Reply> LinkService::find_device(const quic::Key& key, std::chrono::milliseconds window) {
    auto ask = [](std::chrono::milliseconds window, discovery::Query query, std::vector<discovery::udp::endpoint> targets)
        -> asio::awaitable<std::expected<std::optional<discovery::Reply>, LinkError>> {
        co_return co_await discovery::ask(window, std::move(query), std::move(targets));
    };
    auto reply = run(ask(window, discovery::Query{discovery::Query::ById{key}}, config_.discovery.targets));
    if (!reply) return std::nullopt;
    return *reply;
}

// Gives the dialer for a paired computer together with the name to greet it with. Pairing is
// checked in the store on every call, even when a dialer is cached, so a removed computer is
// refused.
std::expected<LinkService::DialerAndName, LinkError> LinkService::dialer_for(std::string_view key) {
    auto row = store_.get(key, DeviceRole::server);
    if (!row) return std::unexpected(LinkError::from(row.error()));
    if (!*row) return std::unexpected(LinkError::failed(std::string(not_paired)));
    auto body = [](std::shared_ptr<LinkService> self,
                   device_link::PairedDevice row) -> asio::awaitable<std::expected<DialerAndName, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard) co_return std::unexpected(LinkError::failed("the device link was stopped"));
        auto& state = **guard;
        // Calls for the same computer share one dialer. The stored address hint is read only when
        // a dialer is made, so a new hint has no effect until the cached dialer is dropped from
        // the map.
        if (auto it = state.dialers.find(row.key); it != state.dialers.end())
            co_return DialerAndName{it->second, self->my_name()};
        auto endpoint = co_await ensure_endpoint(self, state);
        if (!endpoint) co_return std::unexpected(endpoint.error());
        auto key = endpoint::public_key(row.key);
        if (!key) co_return std::unexpected(LinkError::failed(std::string(key_damaged)));
        endpoint::Target target{*key, usable_addresses(split_hint(row.addr), self->config_.discovery.allow_loopback)};
        auto dialer = endpoint::EndpointDialer::with_lan(
            *endpoint, std::move(target), self->audit_, endpoint::admit_link,
            endpoint::Lan{self->config_.discovery.targets, self->config_.discovery.allow_loopback, &self->runtime_.get()});
        state.dialers.emplace(row.key, dialer);
        co_return DialerAndName{dialer, self->my_name()};
    };
    return run(body(shared_from_this(), std::move(**row)));
}

std::expected<peer::Hello, LinkError> LinkService::check_computer(std::expected<DialerAndName, LinkError> dialer) {
    if (!dialer) return std::unexpected(dialer.error());
    auto pending = std::make_shared<Pending>();
    // The thread holds pending and the dialer by shared pointer, so it can finish and write its
    // answer after this method has returned. The answer is then simply dropped with the last
    // pointer.
    checks_.spawn([pending, dialer = dialer->first, name = dialer->second](std::stop_token) {
        auto answer = peer::hello(*dialer, name);
        std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
        pending->done.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer that came before the wait began as well as wake-ups without
    // one. After the limit the computer counts as unreachable, though its hello may still succeed
    // later.
    if (!pending->done.wait_for(lock, check_limit, [&] { return pending->answer.has_value(); }))
        return std::unexpected(LinkError::unreachable());
    return std::move(*pending->answer);
}

std::expected<std::vector<RemoteDevice>, LinkError> LinkService::models() {
    auto rows = store_.list(DeviceRole::server);
    if (!rows) return std::unexpected(LinkError::from(rows.error()));
    std::vector<RemoteDevice> previous;
    {
        std::lock_guard lock(models_mutex_);
        previous = listing_;
    }
    // Every check starts before any is waited for, so the slowest computer
    // alone decides how long the listing takes.
    std::vector<std::shared_ptr<Pending>> pending;
    for (const auto& row : *rows) {
        auto dialer = dialer_for(row.key);
        auto p = std::make_shared<Pending>();
        if (!dialer) {
            // A computer without a dialer gets its error as a ready answer. The pending list thus
            // stays in step with the rows, and the second loop can match them by index.
            p->answer = std::unexpected(dialer.error());
        } else {
            checks_.spawn([p, dialer = dialer->first, name = dialer->second](std::stop_token) {
                auto answer = peer::hello(*dialer, name);
                std::lock_guard lock(p->mutex);
                p->answer = std::move(answer);
                p->done.notify_all();
            });
        }
        pending.push_back(std::move(p));
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<RemoteDevice> out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        std::expected<peer::Hello, LinkError> answer = std::unexpected(LinkError::unreachable());
        {
            std::unique_lock lock(pending[i]->mutex);
            // All waits share one deadline. With three computers that answer after 1 s, not at
            // all, and after 2 s, the loop passes the first at 1 s and gives up on the second at 3
            // s. For the third the deadline has passed, but the predicate is still tested, so its
            // answer is used and the total stays at 3 s.
            if (pending[i]->done.wait_until(lock, started + check_limit, [&] { return pending[i]->answer.has_value(); }))
                answer = *pending[i]->answer;
        }
        RemoteDevice d{"link:" + row.key, row.key, row.name, row.kind, false, std::nullopt, {}};
        if (answer) {
            d.name = answer->name;
            d.reachable = true;
            d.models = answer->models;
            std::lock_guard lock(marks_mutex_);
            // Marks are added or overwritten, not cleared, so marks() can still answer for a
            // computer that has since gone silent. A property the computer did not state is stored
            // as false here, although the listing keeps it as unknown.
            for (const auto& m : answer->models)
                marks_[{row.key, m.id}] = chat::remote::RemoteMarks{m.vision.value_or(false), m.can_think.value_or(false),
                                                                    m.thinking_default.value_or(false)};
        } else {
            // A computer that gave no answer keeps the models of the previous listing, so they
            // stay visible with reachable set to false. One that was never listed has none.
            for (const auto& old : previous)
                if (old.key == row.key) {
                    d.models = old.models;
                    break;
                }
            const auto& error = answer.error();
            if (std::holds_alternative<LinkError::Unreachable>(error.v)) {
                d.problem = "Your " + kind_word(row.kind) + " is not reachable.";
            } else if (auto* refused = std::get_if<LinkError::Refused>(&error.v);
                       refused && refused->reason == wire::RefusalReason::paused) {
                d.problem = row.name + " paused sharing. Open Tolvar on it to continue.";
            } else {
                d.problem = error.text();
            }
        }
        out.push_back(std::move(d));
    }
    // The lock was not held while the answers were awaited, so peers() is not blocked by slow
    // computers. The listing is replaced as a whole, which also drops computers that are no longer
    // paired.
    std::lock_guard lock(models_mutex_);
    listing_ = out;
    return out;
}

// Deletes the stored pairing first, then ends what is live: the cached dialer for a computer, or
// the host's connection for a client. The result says whether a row was removed, and a failure in
// the live part does not change it, since the pairing is already gone.
std::expected<bool, LinkError> LinkService::remove(std::string_view key, DeviceRole role) {
    auto removed = store_.remove(key, role);
    if (!removed) return std::unexpected(LinkError::from(removed.error()));
    // Paired again later, it starts unpaused.
    if (role == DeviceRole::client) (void)device_link::set_client_paused(*store_.db(), key, false);
    auto body = [](std::shared_ptr<LinkService> self, std::string key,
                   DeviceRole role) -> asio::awaitable<std::expected<bool, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard) co_return true;
        auto& state = **guard;
        if (role == DeviceRole::server) {
            if (auto it = state.dialers.find(key); it != state.dialers.end()) {
                // The dialer is moved out before the erase because the erase ends the map's entry,
                // and the dialer is still needed to drop the connection.
                auto dialer = std::move(it->second);
                state.dialers.erase(it);
                dialer->drop_connection();
            }
        } else if (state.serving) {
            state.serving->host->revoke(key);
        }
        co_return true;
    };
    (void)run(body(shared_from_this(), std::string(key), role));
    return *removed;
}

std::expected<void, LinkError> LinkService::set_client_paused(std::string_view key, bool paused) {
    if (auto written = device_link::set_client_paused(*store_.db(), key, paused); !written)
        return std::unexpected(LinkError::from(written.error()));
    // Lifting a pause needs no more than the stored flag. Setting one also has to cut the
    // connection that client may have open, which the code below does.
    if (!paused) return {};
    auto body = [](std::shared_ptr<LinkService> self, std::string key) -> asio::awaitable<std::expected<bool, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (guard && (**guard).serving) (**guard).serving->host->revoke(key);
        co_return true;
    };
    (void)run(body(shared_from_this(), std::string(key)));
    return {};
}

// Opens a pairing code on this device, which must be serving. A kind that is passed in is stored
// first and stays set even if no code is opened.
std::expected<device_link::PairingCode, LinkError> LinkService::pair_start_as(std::optional<DeviceKind> kind) {
    if (kind) {
        std::lock_guard lock(kind_->mutex);
        kind_->kind = *kind;
    }
    const auto clients = store_.list(DeviceRole::client);
    const std::uint64_t count = clients ? clients->size() : 0;
    // The limit counts clients already paired. With a limit of 5, four clients allow a new code
    // and five are refused before any offer is opened.
    if (count >= limit_->load()) return std::unexpected(LinkError::peer_limit(limit_->load()));
    auto body = [](std::shared_ptr<LinkService> self) -> asio::awaitable<std::expected<device_link::PairingCode, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard) co_return std::unexpected(LinkError::failed("the device link was stopped"));
        auto& state = **guard;
        if (!state.endpoint || !state.serving) co_return std::unexpected(LinkError::failed(std::string(switch_on_first)));
        auto addrs = self->addrs_of(*state.endpoint);
        // Tested before the offer is opened, so a device without a network does not leave a code
        // open that nobody could reach.
        if (addrs.empty()) co_return std::unexpected(LinkError::failed(std::string(no_network)));
        auto opened = self->offers_->open(std::chrono::steady_clock::now());
        if (!opened) co_return std::unexpected(LinkError::from(opened.error()));
        // A code is for a device not paired yet, which finds this one only while it is discoverable.
        self->visibility_->show_for(discoverable_span, std::chrono::steady_clock::now());
        const auto id = endpoint::key_text(state.endpoint->public_key());
        // The expiry is wall-clock time in milliseconds, while the offer itself runs on the steady
        // clock. A negative reading is taken as 0, so -1 gives 300'000, and 1'000 gives 301'000.
        const auto wall = device_link::wall_ms();
        co_return device_link::PairingCode{pairing::payload_text(opened->code, id, addrs), opened->code,
                                           (wall < 0 ? 0 : wall) + 300'000};
    };
    return run(body(shared_from_this()));
}

// Joins a computer from either a full payload or a typed code. The payload already carries the id
// and addresses, so it needs no lookup; a typed code holds neither, and the network is asked for
// the device showing it. Both ways then dial and pair alike.
std::expected<device_link::PairedDevice, LinkError> LinkService::pair_join_as(std::string_view text,
                                                                             std::optional<DeviceKind> kind) {
    if (kind) {
        std::lock_guard lock(kind_->mutex);
        kind_->kind = *kind;
    }
    if (erasing_) return std::unexpected(LinkError::failed(std::string(erasing_text)));
    const bool loopback = config_.discovery.allow_loopback;
    std::string code;
    std::string computer_id;
    std::vector<std::string> candidates;
    if (auto payload = pairing::Payload::parse_with(text, loopback)) {
        code = payload->code;
        computer_id = payload->id;
        candidates = payload->addrs;
    } else if (auto typed = pairing::normalize_code(text)) {
        code = *typed;
        // The lookup is entered in the network record before any packet goes out. Error 0 is
        // reported as a block by the network settings and any other value as a record that could
        // not be written; either way nothing is sent.
        auto row = audit_->admit("lookup", endpoint::admit_pairing);
        if (!row) {
            if (row.error() == 0)
                return std::unexpected(LinkError::refused(wire::RefusalReason::blocked, std::string(blocked_text)));
            return std::unexpected(LinkError::failed(std::string(record_failed)));
        }
        discovery::Query query{discovery::Query::ByTag{pairing::discovery_tag_bytes(code)}};
        // The counters are shared with the coroutine so they can be read after it ends. The record
        // is finished with them before the reply is looked at, so a lookup that found nothing is
        // closed with its byte counts too.
        auto traffic = std::make_shared<discovery::Traffic>();
        auto ask = [](discovery::Query query, std::vector<discovery::udp::endpoint> targets,
                      std::shared_ptr<discovery::Traffic> traffic)
            -> asio::awaitable<std::expected<std::optional<discovery::Reply>, LinkError>> {
            co_return co_await discovery::ask(std::chrono::duration_cast<std::chrono::milliseconds>(lookup_limit),
                                              std::move(query), std::move(targets), traffic.get());
        };
        auto reply = run(ask(query, config_.discovery.targets, traffic));
        (*row)->finish(traffic->sent, traffic->received, false);
        if (!reply || !*reply)
            return std::unexpected(LinkError::failed(
                "No device on this Wi-Fi is showing that code. Check that both are on the same network and that the "
                "code is still showing."));
        computer_id = (*reply)->id;
        candidates = (*reply)->addrs;
    } else {
        return std::unexpected(
            LinkError::failed("That code is not right. It is 12 letters and numbers, like ABCD-EFGH-JKMN."));
    }
    auto key = endpoint::public_key(computer_id);
    if (!key) return std::unexpected(LinkError::failed("That code could not be read."));
    auto dial_addrs = usable_addresses(candidates, loopback);
    auto endpoint = endpoint_now();
    if (!endpoint) return std::unexpected(endpoint.error());
    const auto own_id = endpoint::key_text((*endpoint)->public_key());
    // This dialer is for pairing alone: it is admitted as pairing traffic, has no network lookup
    // to fall back on and is not put in the cache. Later calls get their own from dialer_for,
    // admitted as link traffic.
    auto dialer = endpoint::EndpointDialer::with_lan(*endpoint, endpoint::Target{*key, std::move(dial_addrs)}, audit_,
                                                     endpoint::admit_pairing, std::nullopt);
    peer::JoinAs as{code, dialer->peer(), own_id, my_name(), this->kind(), {}};
    // The hint stored is where the computer was reached, else what was offered.
    as.addr_hint = [&]() -> std::optional<std::string> {
        auto reached = dialer->last_addr();
        // The hint is worked out when pair_join asks for it, not when the function is set. The
        // offered addresses go in unfiltered, since dialer_for passes a stored hint through
        // usable_addresses before it dials.
        auto hint = joined(reached.empty() ? candidates : reached);
        if (hint.empty()) return std::nullopt;
        return hint;
    };
    // The hint function refers to the dialer and candidates by reference, so both must outlive
    // this call. The connection is then dropped whether or not pairing succeeded.
    auto joined_row = peer::pair_join(*dialer, store_, as);
    dialer->drop_connection();
    return joined_row;
}

// Greets the paired computers one after another so that their dialers are cached before they are
// needed. Unlike models(), the waits add up: two silent computers take about 6 s. The answers are
// ignored.
void LinkService::warm_up() {
    auto rows = store_.list(DeviceRole::server);
    if (!rows || rows->empty()) return;
    for (const auto& row : *rows) {
        auto dialer = dialer_for(row.key);
        if (!dialer) continue;
        (void)check_computer(std::move(dialer));
    }
}

// Drops the current connections but keeps the dialers, then greets the computers again. The drop
// has to come first, or the hellos could go over the old connections. With no paired computer it
// returns before touching the state.
void LinkService::reconnect() {
    auto rows = store_.list(DeviceRole::server);
    if (!rows || rows->empty()) return;
    auto body = [](std::shared_ptr<LinkService> self) -> asio::awaitable<std::expected<bool, LinkError>> {
        auto guard = co_await self->state_.lock();
        if (!guard) co_return true;
        for (auto& [key, dialer] : (*guard)->dialers) dialer->drop_connection();
        co_return true;
    };
    (void)run(body(shared_from_this()));
    warm_up();
}

// Stops the link within a time limit and says whether it managed to. Without a runtime there is
// nothing to stop, and asking through if_built avoids creating one just to shut it down.
bool LinkService::shutdown_within(std::chrono::nanoseconds limit) {
    auto* rt = runtime_.if_built();
    if (!rt) return true;
    offers_->close();
    auto self = shared_from_this();
    // Nothing held: a stop with no time to spare need not wait for anything.
    if (limit <= std::chrono::nanoseconds::zero()) {
        auto guard = state_.try_lock();
        if (!guard) return false;
        auto& state = **guard;
        // With no time allowed this only reports whether anything is held; it does not stop it. A
        // state lock held elsewhere counts as not stopped.
        return !state.serving && state.dialers.empty() && !state.endpoint;
    }
    auto done = rt->block_on_within(limit, stop_serving(self));
    // True means the stop ran to its end within the limit, whatever it returned itself.
    return done.has_value();
}

// The same stop without a time limit, so the caller blocks until it has ended.
void LinkService::stop() {
    auto* rt = runtime_.if_built();
    if (!rt) return;
    offers_->close();
    (void)rt->block_on(stop_serving(shared_from_this()));
}

// Joins the stored pairings with the last listing and asks no computer. One paired since that
// listing shows as unreachable and without models until models() runs again.
std::vector<chat::remote::Peer> LinkService::peers() {
    auto rows = store_.list(DeviceRole::server);
    if (!rows) return {};
    std::vector<chat::remote::Peer> out;
    std::lock_guard lock(models_mutex_);
    for (const auto& row : *rows) {
        chat::remote::Peer p{row.key, row.name, false, {}};
        for (const auto& listed : listing_)
            if (listed.key == row.key) {
                p.reachable = listed.reachable;
                for (const auto& m : listed.models) p.models.push_back({m.id, m.name, m.tps});
                break;
            }
        out.push_back(std::move(p));
    }
    return out;
}

// Tests the pairing alone; it neither contacts the computer nor looks at the model. A store that
// cannot be read counts as not paired.
std::expected<void, chat::remote::RemoteError> LinkService::check(std::string_view device, std::string_view) {
    if (store_.is_paired(device, DeviceRole::server).value_or(false)) return {};
    return std::unexpected(chat::remote::RemoteError{"link", std::string(not_paired)});
}

// Answers from what hellos have reported through models(). An empty result means that no such
// listing has named this model yet, not that it lacks the properties.
std::optional<chat::remote::RemoteMarks> LinkService::marks(std::string_view device, std::string_view model) {
    std::lock_guard lock(marks_mutex_);
    auto it = marks_.find({std::string(device), std::string(model)});
    if (it == marks_.end()) return std::nullopt;
    return it->second;
}

// Sends a chat to a paired computer and feeds its reply to the sink, using the cached dialer so
// that an open connection can serve again. Link errors are translated to the chat side's error
// type at both points of failure.
std::expected<chat::remote::RemoteFinish, chat::remote::RemoteError> LinkService::stream(
    const chat::remote::RemoteRequest& request, const providers::CancelPair& stop, chat::remote::RemoteSink& sink) {
    auto dialer = dialer_for(request.device);
    if (!dialer) return std::unexpected(remote::remote_error(dialer.error()));
    auto outcome = peer::stream_reply(*dialer->first, request, stop, sink);
    if (!outcome) return std::unexpected(remote::remote_error(outcome.error()));
    return chat::remote::RemoteFinish{outcome->finish, outcome->tokens};
}

}  // namespace tolvar::link::service
