#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core_error.h"
#include "utf8.h"

namespace tolvar::shell::file_dialog {

namespace {

namespace fs = std::filesystem;

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    bool multiple = false;
    std::function<void(Answer)> answer;
};

Answer chosen(std::vector<std::string> paths, bool multiple) {
    for (const auto& p : paths)
        if (!utf8::is_valid(p)) return {false, json::Value("the chosen path is not valid UTF-8")};
    if (paths.empty()) return {true, json::Value(nullptr)};
    if (!multiple) return {true, json::Value(paths.front())};
    json::Value list = json::Value::array();
    for (auto& p : paths) list.push_back(std::move(p));
    return {true, list};
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* at = files; at; at = at->next) {
            paths.emplace_back(static_cast<const char*>(at->data));
            g_free(at->data);
        }
        g_slist_free(files);
    }
    auto answer = chosen(std::move(paths), pending->multiple);
    g_object_unref(pending->dialog);
    pending->answer(std::move(answer));
}

void add_filter(GtkFileChooser* chooser, const Filter& filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
        if (ext == "*") {
            gtk_file_filter_add_pattern(f, "*");
            continue;
        }
        // Patterns match case exactly; ".PDF" is as much a PDF as ".pdf".
        std::string lower, upper;
        for (char c : ext) {
            lower += static_cast<char>(g_ascii_tolower(c));
            upper += static_cast<char>(g_ascii_toupper(c));
        }
        gtk_file_filter_add_pattern(f, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(f, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
}

void place(GtkFileChooser* chooser, Kind kind, const std::string& default_path) {
    const fs::path path(default_path);
    std::error_code error;
    if (path.is_absolute() && fs::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (path.is_absolute() && path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    const std::string name = path.filename().string();
    if (name.empty()) return;
    if (kind == Kind::save)
        gtk_file_chooser_set_current_name(chooser, name.c_str());
    else if (path.is_absolute())
        gtk_file_chooser_set_filename(chooser, path.c_str());
}

json::Parsed<Filter> read_filter(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a filter object"));
    Filter filter;
    filter.name = TRY(json::required_string(value, "name"));
    auto extensions = json::required_member(value, "extensions");
    if (!extensions) return std::unexpected(extensions.error());
    auto list = json::read_string_list(**extensions);
    if (!list) return std::unexpected(list.error());
    filter.extensions = std::move(*list);
    return filter;
}

}  // namespace

json::Parsed<Options> read_options(const json::Value& args) {
    Options options;
    if (!args.is_object()) return std::unexpected(json::invalid_type(args, "an object"));
    auto it = args.find("options");
    if (it == args.end() || it->is_null()) return options;
    const json::Value& o = *it;
    if (!o.is_object()) return std::unexpected(json::invalid_type(o, "an options object"));
    options.title = TRY(json::optional_string(o, "title"));
    options.default_path = TRY(json::optional_string(o, "defaultPath"));
    options.multiple = TRY(json::optional_bool(o, "multiple")).value_or(false);
    options.directory = TRY(json::optional_bool(o, "directory")).value_or(false);
    if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
        if (!f->is_array()) return std::unexpected(json::invalid_type(*f, "a list of filters"));
        for (const auto& one : *f) options.filters.push_back(TRY(read_filter(one)));
    }
    return options;
}

void run(GtkWidget* parent, Kind kind, const Options& options, std::function<void(Answer)> answer) {
    const bool multiple = kind == Kind::open && options.multiple;
#if TOLVAR_TEST_HOOKS
    const char* picked = kind == Kind::open && options.directory ? std::getenv("TOLVAR_TEST_PICK_FOLDER") : nullptr;
    if (!picked) picked = std::getenv("TOLVAR_TEST_PICK");
    if (picked) {
        std::vector<std::string> paths;
        if (*picked) paths.emplace_back(picked);
        answer(chosen(std::move(paths), multiple));
        return;
    }
#endif
    const GtkFileChooserAction action = kind == Kind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(kind == Kind::save ? "Save" : "Open");
    GtkWidget* top = parent ? gtk_widget_get_toplevel(parent) : nullptr;
    GtkWindow* owner = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), owner, action, kind == Kind::save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (kind == Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : options.filters) add_filter(chooser, filter);
    if (options.default_path) place(chooser, kind, *options.default_path);
    auto* pending = new Pending{dialog, multiple, std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tolvar::shell::file_dialog
