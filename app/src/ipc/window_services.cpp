/*
 * Answers the framework calls a page makes and refuses by default: a command runs only if both its
 * name and its window are let through. run_framework_service is the way in. It takes the key fence
 * first, for any window, then the notices and the two dialogs for the main window, and hands the
 * remaining commands to run_now. run_now finishes its work before it returns, while a fence, a
 * sent notice or a dialog may answer later through its callback. This code keeps nothing between
 * calls.
 */
#include "ipc/window_services.h"

#include <fmt/format.h>

#include <filesystem>

#include "shell/desktop_notice.h"
#include "shell/file_dialog.h"
#include "shell/key_fence.h"
#include "shell/previews.h"
#include "shell/system_opener.h"
#include "shell/user_dirs.h"
#include "utf8.h"

namespace tolvar::ipc {

namespace {

constexpr std::string_view prefix = "plugin:";
constexpr std::string_view set_title = "plugin:window|set_title";
constexpr std::string_view key_fence = "plugin:window|key_fence";
constexpr std::string_view write_text = "plugin:clipboard-manager|write_text";
constexpr std::string_view open_dialog = "plugin:dialog|open";
constexpr std::string_view save_dialog = "plugin:dialog|save";
constexpr std::string_view download_dir = "plugin:path|download_dir";
constexpr std::string_view preview_put = "plugin:preview|put";
constexpr std::string_view notice_granted = "plugin:notification|is_permission_granted";
constexpr std::string_view notice_request = "plugin:notification|request_permission";
constexpr std::string_view notice_notify = "plugin:notification|notify";
constexpr std::string_view open_url = "plugin:opener|open_url";
constexpr std::string_view open_path = "plugin:opener|open_path";
// A window title is one line; a longer text is cut, never refused.
constexpr std::size_t max_title_chars = 256;

// One wording serves an unknown service and a known one asked for from the wrong window:
// "plugin:window|close" gives "Command plugin:window|close not allowed by ACL".
ServiceAnswer refused(std::string_view command) {
    return {false, json::Value(fmt::format("Command {} not allowed by ACL", command))};
}

ServiceAnswer invalid(std::string_view command, std::string_view why) {
    return {false, json::Value(fmt::format("invalid args for command {}: {}", command, why))};
}

}  // namespace

// Looks at the prefix alone, so a name that no service here answers to also counts and is refused
// later.
bool is_framework_service(std::string_view command) { return command.starts_with(prefix); }

ServiceAnswer run_now(GtkWidget* view, std::string_view window, std::string_view command, const json::Value& args) {
    // This list is the gate. Past it each branch returns, and the end of the function takes what
    // remains to be write_text without testing for it. A name added here therefore needs a branch
    // of its own above that end, or it would run as a clipboard write.
    if (window != "main" ||
        (command != set_title && command != write_text && command != download_dir && command != preview_put &&
         command != open_url && command != open_path))
        return refused(command);
    if (command == open_path) {
        if (!args.is_object()) return invalid(command, "arguments must be an object");
        auto path = json::required_string(args, "path");
        if (!path) return invalid(command, path.error().text());
        // Only a folder opens, in the file manager: a file could be a program.
        std::error_code ec;
        const std::filesystem::path folder(*path);
        // A relative path would depend on the directory the app runs in. is_directory follows
        // symbolic links, so a link to a folder passes; with ec it answers false for a path that
        // cannot be examined, where the other overload would throw.
        if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
            return invalid(command, "only an existing folder opens");
        if (!shell::system_opener::open_with_system(folder.string())) return {false, json::Value("no program opens folders here")};
        return {true, json::Value(nullptr)};
    }
    if (command == open_url) {
        if (!args.is_object()) return invalid(command, "arguments must be an object");
        auto url = json::required_string(args, "url");
        if (!url) return invalid(command, url.error().text());
        // Only web pages reach the browser; a file, mail or program address never does.
        if (!shell::system_opener::is_https_link(*url)) return invalid(command, "only https addresses open");
        if (!shell::system_opener::open_with_system(*url)) return {false, json::Value("no program opens links here")};
        return {true, json::Value(nullptr)};
    }
    if (command == preview_put) {
        if (!args.is_object()) return invalid(command, "arguments must be an object");
        auto html = json::required_string(args, "html");
        if (!html) return invalid(command, html.error().text());
        auto token = shell::previews::put(*html);
        if (!token) return invalid(command, "the page is too long");
        // The token stands where an address has its host: token abc gives the preview scheme
        // followed by "://abc/".
        return {true, json::Value(fmt::format("{}://{}/", shell::previews::scheme, *token))};
    }
    if (command == download_dir) {
        auto folder = shell::user_dirs::downloads_folder();
        if (!folder) return {false, json::Value("no Downloads folder")};
        // A Linux path is bytes in no promised encoding, while the answer is a JSON text.
        return {true, json::Value(utf8::lossy(folder->native()))};
    }
    if (!args.is_object()) return invalid(command, "arguments must be an object");
    if (command == set_title) {
        auto value = json::required_string(args, "value");
        if (!value) return invalid(command, value.error().text());
        if (!utf8::is_valid(*value)) return invalid(command, "the title is not UTF-8");
        std::string title = *value;
        // Each control character becomes one space, so a, CR, LF, b turns into a, two spaces, b.
        for (char& c : title)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        title = std::string(utf8::first_chars(title, max_title_chars));
        // For a view that is in no window, GTK gives back the topmost widget it finds, possibly
        // the view itself, so the result is tested before the cast.
        GtkWidget* top = view ? gtk_widget_get_toplevel(view) : nullptr;
        if (!top || !GTK_IS_WINDOW(top)) return {false, json::Value("the window is gone")};
        gtk_window_set_title(GTK_WINDOW(top), title.c_str());
        return {true, json::Value(nullptr)};
    }
    auto text = json::required_string(args, "text");
    if (!text) return invalid(command, text.error().text());
    if (!utf8::is_valid(*text)) return invalid(command, "the text is not UTF-8");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return {false, json::Value("no clipboard available")};
    gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
    // Asks the desktop's clipboard manager, if there is one, to keep the text, so that it can
    // outlive the app.
    gtk_clipboard_store(clipboard);
    return {true, json::Value(nullptr)};
}

namespace {

// A Linux desktop shows notices without asking: leave is always granted.
void run_notice_service(std::string_view command, const json::Value& args, std::function<void(ServiceAnswer)> answer) {
    if (command == notice_granted) return answer({true, json::Value(true)});
    if (command == notice_request) return answer({true, json::Value("granted")});
    if (command != notice_notify) return answer(refused(command));
    if (!args.is_object()) return answer(invalid(command, "arguments must be an object"));
    auto title = json::required_string(args, "title");
    if (!title) return answer(invalid(command, title.error().text()));
    auto body = json::optional_string(args, "body");
    if (!body) return answer(invalid(command, body.error().text()));
    auto icon = json::optional_string(args, "icon");
    if (!icon) return answer(invalid(command, icon.error().text()));
    shell::desktop_notice::Notice notice{*title, body->value_or(""), icon->value_or("")};
    if (!utf8::is_valid(notice.title) || !utf8::is_valid(notice.body))
        return answer(invalid(command, "the text is not UTF-8"));
    // The page is answered when the result of showing the notice is known. The callback owns
    // answer, since this function may have returned by then.
    shell::desktop_notice::send(notice,
                                [answer = std::move(answer)](shell::desktop_notice::Shown shown) {
                                    if (shown.ok) answer({true, json::Value(nullptr)});
                                    else answer({false, json::Value(shown.error)});
                                });
}

}  // namespace

void run_framework_service(GtkWidget* view, std::string_view window, std::string_view command,
                           const json::Value& args, std::function<void(ServiceAnswer)> answer) {
    namespace fd = shell::file_dialog;
    // Every window of the app types into its page, so every window may fence its keys.
    if (command == key_fence) {
        // Only a literal true marks the fence: {"marked": 1}, a missing key or arguments that are
        // no object count as false and are not refused.
        const bool marked = args.is_object() && args.contains("marked") && args["marked"].is_boolean() &&
                            args["marked"].get<bool>();
        shell::key_fence::put(view, marked, [answer = std::move(answer)](bool put) {
            if (put) answer({true, json::Value(nullptr)});
            else answer({false, json::Value("the window is gone")});
        });
        return;
    }
    // From another window a notification command skips this branch and is refused by run_now,
    // whose list has no such name; the dialogs below work the same way.
    if (window == "main" && command.starts_with("plugin:notification|")) {
        run_notice_service(command, args, std::move(answer));
        return;
    }
    if (window != "main" || (command != open_dialog && command != save_dialog)) {
        answer(run_now(view, window, command, args));
        return;
    }
    auto options = fd::read_options(args);
    if (!options) {
        answer(invalid(command, options.error().text()));
        return;
    }
    // The callback carries answer alone: command and args are borrowed from the caller and may be
    // gone when the dialog closes.
    fd::run(view, command == save_dialog ? fd::Kind::save : fd::Kind::open, *options,
            [answer = std::move(answer)](fd::Answer chosen) { answer({chosen.ok, std::move(chosen.value)}); });
}

}  // namespace tolvar::ipc
