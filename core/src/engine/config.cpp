/*
 * Turns one EngineConfig into the engine's argument list, checks it before launch, and carries the
 * settings a page shows to and from JSON. Each part is on its own: to_args writes what it is given
 * without checking it, so validate has to run first for bad numbers or absent files to be caught.
 * validate and file_bytes look at file metadata through lstat, while unusable_file opens each file
 * to say what sits at its name. The two name tables tie the enums to their texts in both
 * directions. At the end, a built-in lab report decides whether n-gram speculation is on by
 * default.
 */
#include "engine/config.h"

#include "regular_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::engine {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// The model, its draft and its projector are each read by the engine
// without following a link: the registry keeps the real file a person's link
// led to, so a link at the name is no model, whatever it leads to.
bool regular_file_here(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sized as the engine reads it: a link at the name is no file, and no size.
std::uint64_t size_or_zero(const fs::path& p) {
    // A name that can't be looked up and one that is no regular file both count as 0, and st_size
    // is read only once lstat has filled st.
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The order must match CacheKind and SpecKind: text() uses the enum value as an index here, and
// the readers cast a found index back to the enum. "q8_0" is at index 1, as CacheKind::q8_0 is 1.
// A new kind needs its name at the same place.
constexpr std::string_view cache_names[] = {"f16", "q8_0", "q4_0"};
constexpr std::string_view spec_names[] = {"off", "ngram"};

// No lab run is recorded yet, so the shipped default stays off.
constexpr std::string_view lab_report = R"({"measured": false, "note": "No lab run is recorded yet; the n-gram default stays off until a run whose every row is faster and greedy-equivalent turns it on.", "hosts": []})";

}  // namespace

std::string_view text(CacheKind kind) { return cache_names[static_cast<int>(kind)]; }
std::string_view text(SpecKind kind) { return spec_names[static_cast<int>(kind)]; }

// The index found in cache_names becomes the enum value, so "q4_0" gives 2 and then
// CacheKind::q4_0. An unknown name comes back as the parser's own error.
json::Parsed<CacheKind> read_cache_kind(const json::Value& v) {
    auto index = json::read_unit_variant(v, cache_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<CacheKind>(*index);
}
json::Parsed<SpecKind> read_spec_kind(const json::Value& v) {
    auto index = json::read_unit_variant(v, spec_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<SpecKind>(*index);
}

// Keeps directories out of messages: "/models/a.gguf" gives "a.gguf". A path ending in a slash has
// an empty file name and gives "file".
std::string file_label(const fs::path& path) {
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return "file";
    return path_text(name);
}

// An unset optional adds no flag at all, which leaves that choice to the engine. Flags and values
// are separate entries, so a path with spaces needs no quoting.
std::vector<std::string> EngineConfig::to_args(std::string_view host, std::uint16_t port,
                                               const fs::path& api_key_file) const {
    std::vector<std::string> a;
    auto add = [&](std::string_view flag, std::string value) {
        a.emplace_back(flag);
        a.push_back(std::move(value));
    };
    add("--host", std::string(host));
    if (!(host.size() >= 5 && host.ends_with(".sock"))) add("--port", std::to_string(port));
    add("--api-key-file", path_text(api_key_file));
    add("-m", path_text(model));
    for (const auto& part : model_parts) add("--model-part", path_text(part));
    if (mmproj) add("--mmproj", path_text(*mmproj));
    // Says something about the projector, so it is passed only beside --mmproj, even when
    // mmproj_tried is set without one.
    if (mmproj && mmproj_tried) a.emplace_back("--mmproj-tried");
    add("-c", std::to_string(ctx_size));
    if (n_gpu_layers) add("-ngl", std::to_string(*n_gpu_layers));
    if (n_cpu_moe) add("--n-cpu-moe", std::to_string(*n_cpu_moe));
    add("-fa", flash_attn ? "on" : "off");
    add("-ctk", std::string(text(cache_type_k)));
    add("-ctv", std::string(text(cache_type_v)));
    if (threads) add("-t", std::to_string(*threads));
    if (threads_batch) add("-tb", std::to_string(*threads_batch));
    add("-np", std::to_string(parallel));
    // Reasoning format and chat templates concern chat alone, so an embedding or reranking engine
    // gets neither flag, whatever jinja and reasoning_deepseek say.
    if (!embeddings && !reranking) add("--reasoning-format", reasoning_deepseek ? "deepseek" : "none");
    // SpecOff matches neither test and adds nothing.
    if (std::holds_alternative<SpecNgram>(spec_mode)) add("--spec-type", "ngram-simple");
    if (auto* draft = std::get_if<SpecDraftModel>(&spec_mode)) add("-md", path_text(draft->path));
    if (jinja && !embeddings && !reranking) a.emplace_back("--jinja");
    else if (embeddings) a.emplace_back("--embeddings");
    if (slot_save_path) add("--slot-save-path", path_text(*slot_save_path));
    if (reranking) a.emplace_back("--reranking");
    a.emplace_back("--slots");
    return a;
}

// Gives the first problem found, or nothing when all checks pass. The number checks come before
// the file checks, so a bad number is reported without touching the disk.
std::optional<std::string> EngineConfig::validate() const {
    if (ctx_size == 0) return "ctx_size must be greater than 0";
    if (parallel == 0) return "parallel must be at least 1";
    // Leaves at least one window position for each slot: ctx_size 4 with 8 slots is refused, 8
    // with 8 passes.
    if (ctx_size < parallel) return fmt::format("ctx_size {} is smaller than the {} parallel slots", ctx_size, parallel);
    if (threads && *threads == 0) return "threads must be at least 1 when set";
    if (threads_batch && *threads_batch == 0) return "threads_batch must be at least 1 when set";
    // Only the V cache is tied to flash_attn; a quantised K cache with an f16 V cache passes
    // without it.
    if (cache_type_v != CacheKind::f16 && !flash_attn) return "a quantised V cache needs flash_attn";
    if (!regular_file_here(model)) return fmt::format("model file not found: {}", file_label(model));
    for (const auto& part : model_parts)
        if (!regular_file_here(part)) return fmt::format("model part file not found: {}", file_label(part));
    if (mmproj && !regular_file_here(*mmproj)) return fmt::format("mmproj file not found: {}", file_label(*mmproj));
    if (auto* draft = std::get_if<SpecDraftModel>(&spec_mode); draft && !regular_file_here(draft->path))
        return fmt::format("draft model file not found: {}", file_label(draft->path));
    return std::nullopt;
}

// Goes further than validate: it opens each file through the bounded reader, so the answer can
// tell what is there and not just that no regular file is. The order is model, parts, projector,
// draft, and the first bad one ends the search.
std::optional<UnusableFile> EngineConfig::unusable_file() const {
    auto look = [](std::string_view role, const fs::path& path) -> std::optional<UnusableFile> {
        // Refusing a link as the last component keeps this in step with the lstat checks of
        // validate.
        auto checked = open_regular_file(path, std::nullopt, LastLink::refuse);
        if (checked) return std::nullopt;
        const NotRegular why = checked.error();
        return UnusableFile{std::string(role), file_label(path), describe(why), why.kind};
    };
    if (auto bad = look("model", model)) return bad;
    for (const auto& part : model_parts)
        if (auto bad = look("model part", part)) return bad;
    if (mmproj) {
        if (auto bad = look("projector", *mmproj)) return bad;
    }
    if (auto* draft = std::get_if<SpecDraftModel>(&spec_mode)) return look("draft model", draft->path);
    return std::nullopt;
}

// One line for a log or a status text. The model appears by its label and the projector as yes or
// no, so no directory gets into it.
std::string EngineConfig::summary() const {
    auto or_text = [](const std::optional<std::uint32_t>& v, const char* none) {
        return v ? std::to_string(*v) : std::string(none);
    };
    return fmt::format(
        "model={} ctx={} n_gpu_layers={} n_cpu_moe={} flash_attn={} cache={}/{} parallel={} threads={} mmproj={} "
        "storage_streaming={}",
        file_label(model), ctx_size, or_text(n_gpu_layers, "auto"), or_text(n_cpu_moe, "off"), flash_attn ? "on" : "off",
        text(cache_type_k), text(cache_type_v), parallel, or_text(threads, "auto"), mmproj ? "yes" : "no",
        storage_streaming ? "on" : "off");
}

// Adds up the files the engine is to read. An absent one adds 0, so a total of 0 can mean that
// nothing was found.
std::uint64_t EngineConfig::file_bytes() const {
    std::uint64_t total = size_or_zero(model);
    for (const auto& part : model_parts) total += size_or_zero(part);
    if (mmproj) total += size_or_zero(*mmproj);
    if (auto* draft = std::get_if<SpecDraftModel>(&spec_mode)) total += size_or_zero(draft->path);
    return total;
}

json::Value ModelSettingsView::to_json() const {
    json::Value j = json::Value::object();
    j["ctxSize"] = ctx_size;
    j["gpuLayers"] = gpu_layers;
    j["flashAttn"] = flash_attn;
    j["cacheType"] = text(cache_type);
    // Unset threads are written as null, so the member is present either way.
    j["threads"] = threads ? json::Value(*threads) : json::Value(nullptr);
    j["spec"] = text(spec);
    j["storageStreaming"] = storage_streaming;
    return j;
}

// Stops at the first member that is wrong and returns its error, so a half-filled view doesn't
// reach the caller. Only threads and storageStreaming may be left out.
json::Parsed<ModelSettingsView> ModelSettingsView::from_json(const json::Value& v) {
    ModelSettingsView view;
    auto ctx = json::required_u64(v, "ctxSize");
    if (!ctx) return std::unexpected(ctx.error());
    // Checked before the cast, which would wrap: 4294967296 would become a ctx_size of 0.
    if (*ctx > UINT32_MAX) return std::unexpected(json::invalid_type(v["ctxSize"], "u32"));
    view.ctx_size = static_cast<std::uint32_t>(*ctx);
    auto gpu = json::required_i64(v, "gpuLayers");
    if (!gpu) return std::unexpected(gpu.error());
    if (*gpu < INT32_MIN || *gpu > INT32_MAX) return std::unexpected(json::invalid_type(v["gpuLayers"], "i32"));
    view.gpu_layers = static_cast<std::int32_t>(*gpu);
    auto fa = json::required_bool(v, "flashAttn");
    if (!fa) return std::unexpected(fa.error());
    view.flash_attn = *fa;
    auto cache = json::required_member(v, "cacheType");
    if (!cache) return std::unexpected(cache.error());
    auto kind = read_cache_kind(**cache);
    if (!kind) return std::unexpected(kind.error());
    view.cache_type = *kind;
    auto threads = json::optional_u64(v, "threads");
    if (!threads) return std::unexpected(threads.error());
    // The first star opens the parse result, the second the optional inside it, so an absent value
    // skips the range check and leaves view.threads unset.
    if (*threads && **threads > UINT32_MAX) return std::unexpected(json::invalid_type(v["threads"], "u32"));
    if (*threads) view.threads = static_cast<std::uint32_t>(**threads);
    auto spec = json::required_member(v, "spec");
    if (!spec) return std::unexpected(spec.error());
    auto spec_kind = read_spec_kind(**spec);
    if (!spec_kind) return std::unexpected(spec_kind.error());
    view.spec = *spec_kind;
    auto streaming = json::optional_bool(v, "storageStreaming");
    if (!streaming) return std::unexpected(streaming.error());
    view.storage_streaming = streaming->value_or(false);
    return view;
}

namespace quick_wins {

// Turns n-gram on only when each row in the report supports it. A report that can't be parsed, an
// empty host list or one incomplete row all give SpecOff, so doubt means off.
SpecMode default_from_lab_report(std::string_view report_text) {
    auto doc = json::parse(report_text);
    if (!doc || !doc->is_object()) return SpecOff{};
    auto hosts = doc->find("hosts");
    if (hosts == doc->end() || !hosts->is_array() || hosts->empty()) return SpecOff{};
    for (const auto& row : *hosts) {
        auto off = json::required_f64(row, "ttft_off_s");
        auto on = json::required_f64(row, "ttft_on_s");
        auto greedy = json::required_bool(row, "greedy_equivalent");
        auto host = json::required_string(row, "host");
        // The host name is not used further, but a row without one doesn't count as a measurement.
        if (!off || !on || !greedy || !host) return SpecOff{};
        // The time with n-gram must be strictly lower: 0.9 against 1.2 passes, 1.2 against 1.2
        // turns the whole result off. A faster row that is not greedy-equivalent does the same.
        if (!(*on < *off) || !*greedy) return SpecOff{};
    }
    return SpecNgram{};
}

// The hosts list in lab_report is empty, so this gives SpecOff.
SpecMode shipped_default_spec_mode() { return default_from_lab_report(lab_report); }

}  // namespace quick_wins

}  // namespace tolvar::engine
