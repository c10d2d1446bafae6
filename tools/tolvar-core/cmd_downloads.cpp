// tolvar-core downloads: the downloads hub of a data folder from a shell,
// through the same gated transport as the app's. Every row is printed as one
// JSON line: `start` prints the row it starts from, then each row the hub
// sends until the download is done, failed, cancelled or paused.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "command.h"
#include "gated_for_tool.h"
#include "models/downloads_hub.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_downloads {

namespace {

using network::ConsentDecision;

void print_row(const models::DownloadView& row) { print(models::to_json(row)); }

// Prints each row and wakes the command once the download has stopped.
class PrintingSink final : public models::DownloadSink {
public:
    explicit PrintingSink(std::string id) : id_(std::move(id)) {}
    bool send(const models::DownloadView& row) override {
        std::lock_guard guard(lock_);
        print_row(row);
        std::cout.flush();
        if (row.id == id_ && (row.state == "done" || row.state == "failed" || row.state == "cancelled" || row.state == "paused")) {
            last_ = row.state;
            stopped_.notify_all();
        }
        return true;
    }
    std::string wait() {
        std::unique_lock guard(lock_);
        stopped_.wait(guard, [&] { return !last_.empty(); });
        return last_;
    }

private:
    std::string id_;
    std::mutex lock_;
    std::condition_variable stopped_;
    std::string last_;
};

models::DownloadView status_row(models::DownloadsHub& hub, const std::string& id) {
    const models::ModelRow* row = models::downloadable_row(id);
    return models::DownloadView::from_state(id, hub.manager().status(id), row ? models::shown_total(*row) : 0);
}

int run(const std::string& what, const std::string& dir, const std::string& id, ConsentDecision decision) {
    auto db = open_shared_store(dir);
    if (!db) return print_error(db.error());
    auto gated = gated_for_tool(*db, decision, "downloads");
    models::DownloadsHub hub(dir, gated.transport);
    (void)hub.reload_pins();
    if (what == "list") {
        for (const auto& row : hub.list()) print_row(row);
        return 0;
    }
    if (what == "status") {
        print_row(status_row(hub, id));
        return 0;
    }
    if (what == "pause" || what == "cancel") {
        auto row = what == "pause" ? hub.pause(id) : hub.cancel(id);
        if (!row) return print_error(row.error());
        print_row(*row);
        return 0;
    }
    auto sink = std::make_shared<PrintingSink>(id);
    print_row(status_row(hub, id));
    hub.subscribe(sink);
    if (auto started = hub.start(id); !started) return print_error(started.error());
    return sink->wait() == "done" ? 0 : 1;
}

const ToolCommand downloads_command{
    "downloads", "start|pause|cancel|status DIR ID [--answer allow_once|always|deny] | list DIR [--answer allow_once|always|deny]",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("downloads");
        const std::string& what = args[0];
        if (what != "start" && what != "pause" && what != "cancel" && what != "status" && what != "list")
            return usage_error("downloads");
        ConsentDecision decision = ConsentDecision::deny;
        std::vector<std::string> words;
        if (!read_answer_args(args, 2, decision, words)) return usage_error("downloads");
        if ((what == "list") != words.empty() || words.size() > 1) return usage_error("downloads");
        return run(what, args[1], words.empty() ? std::string() : words.front(), decision);
    }};

}  // namespace

}  // namespace cmd_downloads
}  // namespace tolvar::tool
