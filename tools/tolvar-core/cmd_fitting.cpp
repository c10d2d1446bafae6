// hardware | fit | recommend: what this machine (or a recorded one) offers a
// model, one model's memory estimate, and the recommender's answers over the
// catalogue. Prints JSON; an error prints {"error": …} and exits 1.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ascii.h"
#include "command.h"
#include "models/catalogue.h"
#include "models/fit.h"
#include "models/gguf.h"
#include "models/hardware.h"
#include "models/recommender.h"

namespace tolvar::tool {
namespace cmd_fitting {

namespace {

using namespace tolvar::models;

// "--name value" pairs after the positional arguments; none on a stray word.
std::optional<std::map<std::string, std::string>> options(const Args& args, std::size_t from) {
    std::map<std::string, std::string> out;
    // Walks two words at a time from the first option: in "fast --rows f" with from 1, i is 1 and
    // the pair is "--rows" and "f".
    for (std::size_t i = from; i < args.size(); i += 2) {
        // A name without a value or given twice refuses the whole list. Only the name's place is
        // checked for the dashes, so a value may itself begin with "--". Which names are known is
        // not checked here; callers look up the ones they use.
        if (!args[i].starts_with("--") || i + 1 >= args.size() || out.contains(args[i])) return std::nullopt;
        out[args[i]] = args[i + 1];
    }
    return out;
}

std::optional<std::string> read_text(const std::string& path) {
    auto read = read_named_file(path);
    // The reason for the failure is dropped; the caller words its own message from the path.
    if (!read) return std::nullopt;
    return std::move(*read);
}

// The live machine, or the recorded one that --fixture and --platform name.
std::expected<hardware::HardwareInfo, std::string> machine(const std::map<std::string, std::string>& opts) {
    // The platform and the source of the readings are chosen separately. A fixture given without
    // --platform is therefore probed as this machine's own platform, so a recording from another
    // system needs both options.
    auto platform = hardware::this_platform;
    if (auto p = opts.find("--platform"); p != opts.end()) {
        auto named = hardware::platform_from(p->second);
        if (!named) return std::unexpected("unknown platform " + p->second);
        platform = *named;
    }
    std::expected<hardware::HardwareInfo, hardware::ProbeError> info;
    if (auto f = opts.find("--fixture"); f != opts.end()) {
        // Checked ahead of the probe so that a mistyped folder is named as such, and not reported
        // as memory that could not be read.
        if (!std::filesystem::is_directory(f->second)) return std::unexpected("no such folder " + f->second);
        hardware::RecordedHost host(f->second);
        info = hardware::probe_with(host, platform);
    } else {
        hardware::RealHost host;
        info = hardware::probe_with(host, platform);
    }
    if (!info) return std::unexpected("this device's memory could not be read: " + info.error().text());
    return *info;
}

json::Value assessment_json(const fit::FitAssessment& a, std::uint64_t ctx) {
    json::Value out = json::Value::object();
    // The context comes from the caller and is printed beside the byte figures, so a reader knows
    // which context length they were worked out for.
    out["ctx"] = ctx;
    out["neededBytes"] = a.needed_bytes;
    out["budgetBytes"] = a.budget_bytes;
    out["usableBytes"] = a.usable_bytes;
    out["availableBytes"] = a.available_bytes;
    out["headroomBytes"] = a.headroom_bytes;
    out["gpuLayers"] = a.gpu_layers;
    out["fit"] = std::string(fit::word(a.verdict));
    out["shortNow"] = a.short_now;
    out["smallerExists"] = a.smaller_exists;
    out["expertsOffloaded"] = a.experts_offloaded;
    return out;
}

int hardware_command(const Args& args) {
    auto opts = options(args, 0);
    if (!opts) return usage_error("hardware");
    auto info = machine(*opts);
    if (!info) return print_error(info.error());
    print(to_json(hardware::HardwareView::from_probe(*info, std::nullopt)));
    return 0;
}

int fit_command(const Args& args) {
    auto opts = options(args, 0);
    // The two tests are equal when both options are given or neither is, so this lets through
    // exactly one source for the model.
    if (!opts || opts->contains("--gguf") == opts->contains("--row")) return usage_error("fit");
    std::optional<std::uint64_t> ctx;
    if (auto c = opts->find("--ctx"); c != opts->end()) {
        // An absent --ctx leaves ctx empty and a default is picked further down; one that is
        // present but does not parse is an error, never a silent default.
        ctx = ascii::parse_unsigned(c->second);
        if (!ctx) return print_error("--ctx takes a whole number of tokens");
    }
    fit::FitModel model;
    if (auto g = opts->find("--gguf"); g != opts->end()) {
        auto info = read_gguf_info(g->second);
        if (!info) return print_error(info.error().text);
        std::error_code ec;
        // The size is read apart from the header info, with an error code so that a failure is
        // printed instead of thrown.
        const auto size = std::filesystem::file_size(g->second, ec);
        if (ec) return print_error(ec.message());
        model = fit::FitModel::from_gguf(*info, size);
    } else {
        // The check at the top makes --row certain to be present in this branch, so at() cannot
        // throw.
        auto row_json = json::parse(opts->at("--row"));
        if (!row_json) return print_error("--row takes one catalogue row as JSON");
        // The single row is wrapped as a catalogue of one model, so it goes through the same
        // parser, and the same checks, as a catalogue file given to recommend.
        json::Value file = {{"schema", 1}, {"models", json::Value::array({*row_json})}};
        auto rows = catalogue::parse(file.dump());
        if (!rows) return print_error(rows.error());
        model = fit::FitModel::from_row(rows->front());
    }
    // The machine is probed only after the model has been read, so a bad model is reported before
    // any trouble with the probe.
    auto info = machine(*opts);
    if (!info) return print_error(info.error());
    const fit::FitEstimator estimator(*info);
    // Worked out even when --ctx is given, so the output can set the asked context beside the
    // recommended one: with --ctx 8192 the assessment is for 8192 while "recommended" keeps its
    // own ctx.
    const auto recommended = estimator.recommend(model);
    // As the model views show it: the recommendation's context, else 2048
    // (4096 for a model known by its sizes alone).
    const std::uint64_t at = ctx ? *ctx : recommended ? recommended->ctx : model.shape ? 2048 : 4096;
    // One request serves both the assessment and the streaming figure below, which keeps the two
    // at the same context.
    const auto request = fit::FitRequest::at(at);
    json::Value out = json::Value::object();
    out["assessment"] = assessment_json(estimator.assess(model, request), at);
    if (recommended) {
        out["recommended"] = {{"ctx", recommended->ctx}, {"neededBytes", recommended->needed_bytes},
                              {"gpuLayers", recommended->gpu_layers}, {"fit", std::string(fit::word(recommended->verdict))}};
    } else {
        // Null means the estimator had no recommendation; the assessment above is still printed,
        // at the asked or default context.
        out["recommended"] = nullptr;
    }
    out["streamingBytes"] = fit::streaming_working_set_bytes(model, request);
    // Takes the model alone, so unlike the streaming figure it does not change with --ctx.
    out["activeWeightBytes"] = fit::active_weight_bytes(model);
    print(out);
    return 0;
}

int recommend_command(const Args& args) {
    if (args.empty()) return usage_error("recommend");
    const auto preference = recommender::preference_from(args[0]);
    if (!preference) return print_error("the preference is fast, balanced or best");
    // Options start after the preference, which is the one positional word.
    auto opts = options(args, 1);
    if (!opts) return usage_error("recommend");
    // The built-in chat rows are the default; --rows replaces them entirely and does not add to
    // them.
    std::vector<ModelRow> rows = catalogue::chat_rows();
    if (auto r = opts->find("--rows"); r != opts->end()) {
        auto text = read_text(r->second);
        if (!text) return print_error("cannot read " + r->second);
        auto parsed = catalogue::parse(*text);
        if (!parsed) return print_error(parsed.error());
        rows = std::move(*parsed);
    }
    auto info = machine(*opts);
    if (!info) return print_error(info.error());
    const fit::FitEstimator estimator(*info);
    const recommender::Recommender recommender(estimator);
    json::Value out = json::Value::object();
    // Only the pick takes the preference. The ranked list and the shortlist below are given the
    // rows without it, so fast, balanced and best differ in "pick" alone.
    const auto pick = recommender.pick(rows, *preference, {});
    // Having nothing to pick is an answer, printed as null with exit code 0, and not an error.
    out["pick"] = pick ? to_json(*pick) : json::Value(nullptr);
    out["ranked"] = json::Value::array();
    for (const auto& m : recommender.ranked(rows, {}, std::nullopt, 50)) out["ranked"].push_back(to_json(m));
    out["shortlist"] = json::Value::array();
    for (const auto& m : recommender.shortlist(rows, {}, std::nullopt)) out["shortlist"].push_back(to_json(m));
    out["memoryBudget"] = recommender.memory_budget();
    print(out);
    return 0;
}

const ToolCommand hardware_tool{"hardware", "[--fixture DIR --platform linux|android|macos|ios|windows]",
                                hardware_command};
const ToolCommand fit_tool{"fit", "(--gguf FILE | --row JSON) [--ctx N] [--fixture DIR --platform NAME]", fit_command};
const ToolCommand recommend_tool{"recommend", "fast|balanced|best [--rows FILE] [--fixture DIR --platform NAME]",
                                 recommend_command};

}  // namespace
}  // namespace cmd_fitting
}  // namespace tolvar::tool
