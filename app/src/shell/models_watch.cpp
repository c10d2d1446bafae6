#include "shell/models_watch.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "models/registry.h"
#include "shell/web_view.h"
#include "thread_name.h"

namespace tolvar::shell {

namespace fs = std::filesystem;

namespace {

constexpr auto models_watch_every = std::chrono::seconds(1);

}  // namespace

std::string models_registry_state(const fs::path& data_folder) {
    const fs::path folder = models::ModelDirs::under(data_folder).active;
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // A projector's verdict changes whether its model sees.
        if (entry.path().extension() != ".json" && entry.path().extension() != ".verdict") continue;
        std::error_code size_ec, time_ec;
        const auto size = entry.file_size(size_ec);
        const auto changed = entry.last_write_time(time_ec);
        entries.push_back(fmt::format("{}\t{}\t{}", entry.path().filename().string(), size_ec ? 0 : size,
                                      time_ec ? 0 : changed.time_since_epoch().count()));
    }
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const auto& e : entries) state += e + "\n";
    return state;
}

bool start_models_watch(fs::path data_folder) {
    try {
        std::thread([folder = std::move(data_folder)] {
            thread_name::set_current("tolvar-models-watch");
            std::string seen = models_registry_state(folder);
            for (;;) {
                std::this_thread::sleep_for(models_watch_every);
                std::string now = models_registry_state(folder);
                if (now == seen) continue;
                seen = std::move(now);
                raise_in_main_page(models_changed_event);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tolvar::shell
