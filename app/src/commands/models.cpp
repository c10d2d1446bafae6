/*
 * Exposes the model service as commands: listing, importing, deleting, settings, benchmarks and
 * the default model. Most handlers decode their arguments, then pass a small lambda to one helper
 * that runs it in a blocking task and turns its result into JSON through a set of encode
 * overloads. Deleting a model builds its own task because it also needs the reranker, and a few
 * short calls go to the service directly. The error for a lost task and the settings reader are
 * visible outside the file, and other command files use the former.
 */
#include "commands/models.h"

#include "chat_app/chat_app.h"
#include "content_uri/picked.h"
#include "regular_file.h"
#include "startup/disk_space.h"
#include "utf8.h"

namespace tolvar::commands::models {

namespace {

namespace fs = std::filesystem;
using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using tolvar::models::ModelSettingsView;
using tolvar::models::ModelsService;

// Wraps a sentence meant for the user in the error type that the model commands share.
CoreError refusal(std::string reason) { return CoreError(errors::ModelOperation{std::move(reason)}); }


// Lets a handler that has already built its JSON go through the same path as the others. As a
// plain function it wins over the template below for a json::Value.
json::Value encode(const json::Value& value) { return value; }

template <class T>
json::Value encode(const T& value) {
    using tolvar::models::to_json;
    // monostate means "done, nothing to tell" and becomes null. The branch is chosen at compile
    // time, so no to_json for monostate is needed.
    if constexpr (std::is_same_v<T, std::monostate>) return json::Value(nullptr);
    else return to_json(value);
}

// Encodes element by element through the overloads, so an empty list gives an empty array, not
// null.
template <class T>
json::Value encode(const std::vector<T>& values) {
    json::Value out = json::Value::array();
    for (const auto& v : values) out.push_back(encode(v));
    return out;
}

// An empty optional becomes null; a filled one is encoded as the value it holds.
template <class T>
json::Value encode(const std::optional<T>& value) {
    return value ? encode(*value) : json::Value(nullptr);
}

// One blocking task with the service; its Result becomes the reply.
template <class F>
Outcome run_service(Invocation& in, F work) {
    auto app = TRY(in.state<ChatApp>("app"));
    std::shared_ptr<ModelsService> service = app->models;
    // The task owns both the service pointer and the work, so neither depends on the handler's
    // stack. The work must return a Result, because its error and value are read separately below.
    auto done = in.run_blocking([service, work = std::move(work)]() mutable { return work(*service); });
    if (!done) return std::unexpected(lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    using Answer = typename std::remove_cvref_t<decltype(*done)>::value_type;
    // A Result of void has no value to read, so the encode line must not even be compiled for it.
    if constexpr (std::is_void_v<Answer>) {
        return json::Value(nullptr);
    } else {
        return encode(**done);
    }
}

// For service calls that cannot fail: it wraps their plain value in the Result that run_service
// expects.
template <class T>
Result<T> ok(T value) {
    return value;
}

Outcome hardware(Invocation& in) {
    // The view is turned into JSON inside the task, and the json::Value overload of encode then
    // passes it on as it is.
    return run_service(in, [](ModelsService& s) -> Result<json::Value> {
        auto view = TRY(s.hardware());
        return tolvar::models::hardware::to_json(view);
    });
}

Outcome catalogue(Invocation& in) {
    auto query = TRY(in.optional_arg<std::string>("query"));
    auto device_class = TRY(in.optional_arg<std::string>("deviceClass"));
    return run_service(in, [query, device_class](ModelsService& s) { return ok(s.catalogue(query, device_class)); });
}

Outcome installed(Invocation& in) {
    return run_service(in, [](ModelsService& s) { return s.installed(); });
}

Outcome unusable(Invocation& in) {
    return run_service(in, [](ModelsService& s) { return ok(s.unusable()); });
}

Outcome recommend(Invocation& in) {
    auto raw = TRY(in.arg<ipc::AnyValue>("preference")).value;
    // The index is the position in this list and is cast straight to the enum, so the list must
    // keep the enum's order. For example, "fast" gives 0 and "balanced" gives 1.
    auto index = ipc::decode_unit_enum(raw, {"fast", "balanced", "best"});
    if (!index) return in.invalid_args("preference", index.error().text());
    const auto preference = static_cast<tolvar::models::recommender::Preference>(*index);
    return run_service(in, [preference](ModelsService& s) { return s.recommend(preference); });
}

Outcome import(Invocation& in) {
    auto path = TRY(in.arg<std::string>("path"));
    // The channel is decoded (a bad one refuses the call) and never written:
    // only content:// picks come with it, which this platform refuses.
    if (TRY(in.optional_arg<ipc::AnyValue>("onName"))) (void)TRY(in.channel("onName"));
    // Refused before a task is started, since such a name is not a path in the file system.
    if (path.starts_with("content://")) return core_failure(refusal("This file cannot be opened here."));
    return run_service(in, [path](ModelsService& s) -> Result<tolvar::models::InstalledModelView> {
        // What sits at the name, when not a file, crosses as its kind.
        if (auto found = check_regular_file(path); !found && is_not_a_file(found.error().kind))
            return std::unexpected(CoreError(errors::NotAFile{found.error().kind}));
        if (auto gguf = content_uri::check_gguf_file(path); !gguf) return std::unexpected(refusal(std::move(gguf).error()));
        // The probe is lent to the service for the length of this call, so the import must be
        // finished with it on return.
        startup::disk_space::RealSpaceProbe space;
        return s.import_with_probe(path, space);
    });
}

Outcome import_set(Invocation& in) {
    auto paths = TRY(in.arg<std::vector<std::string>>("paths"));
    // One such path refuses the whole set before anything is imported, so a split model is never
    // added in part on this account.
    for (const auto& path : paths)
        if (path.starts_with("content://"))
            return core_failure(refusal("a split model cannot be added from the phone file picker"));
    return run_service(in, [paths](ModelsService& s) {
        std::vector<fs::path> files(paths.begin(), paths.end());
        startup::disk_space::RealSpaceProbe space;
        return s.import_files_with_probe(files, space);
    });
}

// Does not use run_service, because the task needs the reranker from the app state as well as the
// service.
Outcome delete_model(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    std::shared_ptr<ModelsService> service = app->models;
    auto rerank = app->rerank;
    // The reranker's file must be out of use before it is removed. The stop
    // waits for the child, so it runs in the blocking task, not on a worker.
    auto done = in.run_blocking([service, rerank, id] {
        // The id is compared first, so deleting another model leaves the reranker running. A null
        // reranker means there is nothing to stop. The result of the stop is dropped, and the
        // deletion goes ahead either way.
        if (id == engine::rerank_model_id && rerank) (void)rerank->supervisor->stop();
        return service->delete_model(id);
    });
    if (!done) return std::unexpected(lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    return encode(**done);
}

Outcome settings_get(Invocation& in) {
    auto id = TRY(in.arg<std::string>("id"));
    return run_service(in, [id](ModelsService& s) { return s.settings_get(id); });
}

Outcome settings_set(Invocation& in) {
    auto id = TRY(in.arg<std::string>("id"));
    auto raw = TRY(in.arg<ipc::AnyValue>("settings")).value;
    // The settings are read before the task starts, so a malformed record is refused as a bad
    // argument and never reaches the service.
    auto view = read_model_settings_view(raw);
    if (!view) return in.invalid_args("settings", view.error().text());
    return run_service(in, [id, view = *view](ModelsService& s) { return s.settings_set(id, view); });
}

Outcome bench(Invocation& in) {
    auto id = TRY(in.arg<std::string>("id"));
    return run_service(in, [id](ModelsService& s) { return s.bench(id); });
}

Outcome bench_cancel(Invocation& in) {
    // The service's answer is dropped, so the page gets null whether or not a benchmark was
    // running.
    return run_service(in, [](ModelsService& s) -> Result<> {
        (void)s.bench_cancel();
        return {};
    });
}

Outcome default_notice(Invocation& in) {
    return run_service(in, [](ModelsService& s) { return s.default_switch_notice(); });
}

Outcome default_notice_answer(Invocation& in) {
    auto accept = TRY(in.arg<bool>("accept"));
    return run_service(in, [accept](ModelsService& s) { return s.answer_default_switch_notice(accept); });
}

Outcome rename(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    auto name = TRY(in.optional_arg<std::string>("name"));
    // A name of blanks only is treated like a missing one: "  " is passed on as no name. Other
    // names go on untrimmed, so " A " keeps its spaces.
    if (name && utf8::trim(*name).empty()) name.reset();
    // This call and the two handlers after it reach their service directly, without a blocking
    // task, so they have no lost-task case.
    if (auto done = app->models->rename(id, name); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome set_default(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto done = app->models->set_default(id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome delete_partial(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    // The downloads hub may be absent, so it is tested before use.
    if (!app->downloads) return core_failure(CoreError(errors::StoreUnavailable{}));
    if (auto done = app->downloads->delete_partial(id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

}  // namespace

// Gives every command the same failure for a task that ended without an answer. It builds a new
// value on each call.
ipc::CommandFailure lost_task() {
    return ipc::CommandFailure(CoreError(errors::ModelOperation{std::string(ended_unexpectedly)}));
}

// Reads the settings from an object or from an array of values. The first field that fails ends
// the reading, so the order of the reads decides which error the page sees.
ipc::Parsed<ModelSettingsView> read_model_settings_view(const json::Value& value) {
    static const std::vector<std::string_view> all{"ctxSize",  "gpuLayers", "flashAttn",       "cacheType",
                                                   "threads", "spec",      "storageStreaming"};
    std::vector<std::string_view> fields = all;
    // An array may leave out the last field. There are seven names, so an array of six values is
    // read with six; an array of five or eight is still opened with all seven. Since pop_back
    // drops the last name, storageStreaming must stay at the end of the list.
    if (value.is_array() && value.size() == all.size() - 1) fields.pop_back();
    auto reader = ipc::RecordReader::open(value, "struct ModelSettingsView", fields);
    if (!reader) return std::unexpected(reader.error());
    ModelSettingsView view;
    auto ctx = reader->required<std::uint32_t>("ctxSize");
    if (!ctx) return std::unexpected(ctx.error());
    auto gpu = reader->required<std::int32_t>("gpuLayers");
    if (!gpu) return std::unexpected(gpu.error());
    auto flash = reader->required<bool>("flashAttn");
    if (!flash) return std::unexpected(flash.error());
    auto cache = reader->required<ipc::AnyValue>("cacheType");
    if (!cache) return std::unexpected(cache.error());
    // As with the preference, the position is cast to the enum further down: "f16" is 0, "q8_0" is
    // 1 and "q4_0" is 2. The order here must follow CacheKind.
    auto cache_index = ipc::decode_unit_enum(cache->value, {"f16", "q8_0", "q4_0"});
    if (!cache_index) return std::unexpected(cache_index.error());
    auto threads = reader->optional<std::uint32_t>("threads");
    if (!threads) return std::unexpected(threads.error());
    auto spec = reader->required<ipc::AnyValue>("spec");
    if (!spec) return std::unexpected(spec.error());
    auto spec_index = ipc::decode_unit_enum(spec->value, {"off", "ngram"});
    if (!spec_index) return std::unexpected(spec_index.error());
    std::optional<bool> streaming;
    // Reads the field only if its name was kept above. With an array of six, asking for it would
    // name a field the reader was not opened with.
    if (fields.size() == all.size()) {
        auto read = reader->optional<bool>("storageStreaming");
        if (!read) return std::unexpected(read.error());
        streaming = *read;
    }
    view.ctx_size = *ctx;
    view.gpu_layers = *gpu;
    view.flash_attn = *flash;
    view.cache_type = static_cast<tolvar::settings::CacheKind>(*cache_index);
    view.threads = *threads;
    // Position 1 in the list above is "ngram"; "off" is 0 and gives false.
    view.spec_ngram = *spec_index == 1;
    // A field left out of a short array and one read as empty both end up as false.
    view.storage_streaming = streaming.value_or(false);
    return view;
}

void register_model_commands(ipc::BodyRegistry& registry) {
    const auto lost = lost_task();
    registry.add("models_hardware", hardware, lost);
    registry.add("models_catalogue", catalogue, lost);
    registry.add("models_installed", installed, lost);
    registry.add("models_unusable", unusable, lost);
    registry.add("models_recommend", recommend, lost);
    registry.add("models_import", import, lost);
    registry.add("models_import_set", import_set, lost);
    registry.add("models_delete", delete_model, lost);
    registry.add("models_settings_get", settings_get, lost);
    registry.add("models_settings_set", settings_set, lost);
    registry.add("models_bench", bench, lost);
    registry.add("models_bench_cancel", bench_cancel, lost);
    registry.add("models_default_notice", default_notice, lost);
    registry.add("models_default_notice_answer", default_notice_answer, lost);
    // The last three handlers run no blocking task, so they are registered without the lost-task
    // failure.
    registry.add("models_rename", rename);
    registry.add("models_set_default", set_default);
    registry.add("models_delete_partial", delete_partial);
}

}  // namespace tolvar::commands::models
