#include "shell/main_queue.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvar::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool run_on_main_within(std::function<void()> work, std::chrono::milliseconds budget) {
    if (on_main_thread()) {
        work();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    post_to_main([done, work = std::move(work)] {
        work();
        std::lock_guard lock(done->mutex);
        done->finished = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    return done->cv.wait_for(lock, budget, [&] { return done->finished; });
}

}  // namespace tolvar::shell
