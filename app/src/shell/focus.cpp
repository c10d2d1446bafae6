#include "shell/focus.h"

#include <gtk/gtk.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "shell/main_queue.h"
#include "shell/runtime.h"
#include "thread_name.h"

namespace tolvar::shell {

void bring_main_forward() {
    Window* main = runtime().windows.find("main");
    if (!main || !main->window) return;
    gtk_window_deiconify(GTK_WINDOW(main->window));
    gtk_widget_show(main->window);
    gtk_window_present(GTK_WINDOW(main->window));
}

bool start_focus_watch(std::filesystem::path data_folder, std::function<bool()> holds_instance) {
    try {
        std::thread([folder = std::move(data_folder), holds_instance = std::move(holds_instance)] {
            thread_name::set_current("tolvar-focus");
            auto request = folder / focus_file_name;
            for (;;) {
                std::error_code ec;
                if ((!holds_instance || holds_instance()) && std::filesystem::remove(request, ec)) {
                    post_to_main(bring_main_forward);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tolvar::shell
