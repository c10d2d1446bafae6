// interview next DIR TOPIC [RECENT_JSON]: the interview's next question on
// the folder's own engine (started when none runs), as the app asks it;
// RECENT_JSON is the list of {"question", "answer"} so far on the topic.
// interview progress DIR [PROGRESS_JSON]: the stored progress, after
// storing PROGRESS_JSON when it is given.
#include "chat/interview.h"
#include "chat/service/service.h"
#include "chat/service/worker.h"
#include "command.h"
#include "host_for_tool.h"
#include "providers/registry.h"
#include "settings/store.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_interview {

namespace {

namespace cs = chat::service;
namespace iv = chat::interview;

// The argument read as the app's reader reads it; the reader's message otherwise.
template <class T>
std::expected<T, std::string> read_json_arg(std::string_view text, std::string_view what,
                                            json::Parsed<T> (*read)(const json::Value&)) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(fmt::format("{} is not JSON: {}", what, value.error().text()));
    auto parsed = read(*value);
    if (!parsed) return std::unexpected(fmt::format("{}: {}", what, parsed.error().text()));
    return std::move(*parsed);
}

int run_next(const std::string& dir, const std::string& topic_name, const std::string& recent_text) {
    auto topic = iv::read_topic(json::Value(topic_name));
    if (!topic) return print_error(fmt::format("TOPIC: {}", topic.error().text()));
    auto recent = read_json_arg<std::vector<iv::InterviewExchange>>(recent_text, "RECENT_JSON", iv::read_exchanges);
    if (!recent) return print_error(recent.error());
    auto db = open_shared_store(dir);
    if (!db) return print_error(db.error());
    auto rig = make_host_rig(dir, *db);
    auto registry = std::make_shared<providers::ProviderRegistry>();
    registry->register_provider(rig.host->provider());
    auto paths = cs::ChatPaths::under(dir);
    cs::ChatService chat(*db, rig.host, registry, std::make_shared<chat::Attachments>(paths.attachments, dir), paths,
                         std::nullopt, std::make_shared<cs::LocalReplyWorker>());
    auto next = chat.interview_next(*topic, *recent);
    chat.shutdown_bounded();
    rig.host->unload();
    if (!next) return print_error(next.error());
    print(cs::to_json(*next));
    return 0;
}

int run_progress(const std::string& dir, const std::optional<std::string>& progress_text) {
    std::optional<iv::InterviewProgress> progress;
    if (progress_text) {
        auto parsed = read_json_arg<iv::InterviewProgress>(*progress_text, "PROGRESS_JSON", iv::read_progress);
        if (!parsed) return print_error(parsed.error());
        progress = std::move(*parsed);
    }
    return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
        settings::SettingsStore settings(conn);
        if (progress) TRY(settings.set_interview_progress(*progress));
        return iv::to_json(TRY(settings.interview_progress()));
    });
}

int run_interview(const Args& args) {
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "next")
        return run_next(args[1], args[2], args.size() == 4 ? args[3] : "[]");
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "progress")
        return run_progress(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    return usage_error("interview");
}

}  // namespace

const ToolCommand interview_command{"interview", "next DIR TOPIC [RECENT_JSON] | progress DIR [PROGRESS_JSON]",
                                    run_interview};

}  // namespace cmd_interview
}  // namespace tolvar::tool
