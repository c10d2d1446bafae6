#include "shell/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "inference/data_paths.h"
#include "own_folder.h"
#include "shell/command_bridge.h"
#include "shell/context_menu.h"
#include "shell/main_queue.h"
#include "shell/previews.h"
#include "shell/rendering.h"
#include "shell/runtime.h"
#include "startup/placement.h"

namespace tolvar::shell {
namespace {

WebKitWebContext* shared_context = nullptr;
constexpr const char* label_key = "tolvar-window-label";
// The discard port of loopback: nothing listens there.
constexpr const char* no_network_proxy = "http://127.0.0.1:9";

void finish(WebKitURISchemeRequest* request, context::Response r) {
    // The body is handed to the stream as it is, not copied (the script is megabytes).
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer held) { delete static_cast<std::string*>(held); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void fail(WebKitURISchemeRequest* request, std::string_view why) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s", static_cast<int>(why.size()), why.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

std::string_view host_of(std::string_view uri) {
    auto start = uri.find("://");
    if (start == std::string_view::npos) return {};
    uri.remove_prefix(start + 3);
    return uri.substr(0, uri.find_first_of("/?#"));
}

// The main page's first scripts and style sheet, unpacked on threads of their own
// while the web process starts: unpacked when asked for, the script alone
// held the style sheet's request and the page's start for 9 ms.
std::mutex ahead_lock;
std::map<std::string, std::future<std::optional<std::string>>, std::less<>> ahead;

void unpack_ahead(std::initializer_list<std::string_view> paths) {
    std::lock_guard lock(ahead_lock);
    for (auto path : paths) {
        try {
            ahead.emplace(std::string(path),
                          std::async(std::launch::async, [path] { return runtime().context->asset(path); }));
        } catch (const std::system_error&) {
            // No thread: the body is unpacked when it is asked for.
        }
    }
}

// Each body is taken once; a later request (a reload) unpacks anew.
std::optional<std::string> take_ahead(std::string_view path) {
    std::future<std::optional<std::string>> body;
    {
        std::lock_guard lock(ahead_lock);
        auto it = ahead.find(path);
        if (it == ahead.end()) return std::nullopt;
        body = std::move(it->second);
        ahead.erase(it);
    }
    return body.get();
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
#ifdef TOLVAR_TEST_HOOKS
    static bool first = true;
    if (first && startup_timing()) timing_mark("tolvar-startup", "first-asset-asked", now_epoch_ms());
    first = false;
#endif
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (host_of(uri) != "localhost") return fail(request, "unknown host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = runtime().context->serve(path ? path : "/", take_ahead(path ? path : "/"));
    if (!response) return fail(request, response.error().message());
    finish(request, std::move(*response));
}

void serve_file(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    finish(request, runtime().context->serve_file(path ? path : "", runtime().data_folder, range ? range : ""));
}

// A preview's page, under its own policy; the host is its token.
void serve_preview(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto html = previews::find(host_of(uri ? uri : ""));
    if (!html) return fail(request, "no such preview");
    context::Response r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(*html);
    r.headers.emplace_back("Content-Security-Policy", previews::policy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    finish(request, std::move(r));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
        const char* uri = webkit_uri_request_get_uri(req);
        if (!allowed_navigation(uri ? uri : "")) {
            fmt::print(stderr, "tolvar: refused a navigation away from the app\n");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The camera, for the photo sheet: the person is asked once in a window's
// life and the answer stands until the window closes. A request that also
// wants the microphone is refused outright: taking a photo never needs it.
constexpr const char* camera_answer_key = "tolvar-camera-answer";
enum class CameraAnswer : int { unasked = 0, allowed = 1, refused = 2 };

CameraAnswer camera_answer(WebKitWebView* view) {
    return static_cast<CameraAnswer>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), camera_answer_key)));
}

void answer_camera(WebKitWebView* view, WebKitPermissionRequest* request, CameraAnswer answer) {
    g_object_set_data(G_OBJECT(view), camera_answer_key, GINT_TO_POINTER(static_cast<int>(answer)));
    if (answer == CameraAnswer::allowed) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
}

struct CameraQuestion {
    WebKitWebView* view;
    WebKitPermissionRequest* request;
};

void on_camera_question(GtkDialog* dialog, gint response, gpointer data) {
    auto* question = static_cast<CameraQuestion*>(data);
    answer_camera(question->view, question->request, response == GTK_RESPONSE_ACCEPT ? CameraAnswer::allowed : CameraAnswer::refused);
    g_object_unref(question->request);
    g_object_unref(question->view);
    delete question;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void ask_for_camera(WebKitWebView* view, WebKitPermissionRequest* request) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "Let Tolvar use the camera?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "Only to take the photo you asked for. Tolvar asks again the next time this window opens.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Don't allow", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
    auto* question = new CameraQuestion{WEBKIT_WEB_VIEW(g_object_ref(view)), WEBKIT_PERMISSION_REQUEST(g_object_ref(request))};
    g_signal_connect(dialog, "response", G_CALLBACK(on_camera_question), question);
    gtk_widget_show(dialog);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // Other requests keep the web view's own handling.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Only the app's own page may have the camera.
    const char* uri = webkit_web_view_get_uri(view);
    const bool own_page = uri && std::string_view(uri).starts_with(context::asset_origin);
    if (!own_page || webkit_user_media_permission_is_for_audio_device(media) || !webkit_user_media_permission_is_for_video_device(media)) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    switch (camera_answer(view)) {
        case CameraAnswer::allowed: webkit_permission_request_allow(request); break;
        case CameraAnswer::refused: webkit_permission_request_deny(request); break;
        case CameraAnswer::unasked: ask_for_camera(view, request); break;
    }
    return TRUE;
}

// A folder only we can enter: made 0700, or an existing one of ours set so,
// opened from the data folder's descriptor refusing a link at it. WebKit
// writes it by its name, so a link there is refused before the view starts.
bool private_folder(const std::filesystem::path& folder) {
    auto opened = own_folder::open(folder);
    if (!opened) return false;
    struct stat st{};
    if (::fstat(opened->fd(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::fchmod(opened->fd(), 0700) == 0;
}

// The web view's files. WebKit would keep caches, an HSTS list, media-key
// salts, cookies and page storage in the data folder and the cache folder,
// in the clear. The page keeps only its first-paint choices (theme, colour,
// text size, language) in local storage, so that alone is kept, in its own
// 0700 folder; the caches go to a throwaway folder removed at exit, and
// whatever else an earlier run left is cleared at start. Without a data
// folder nothing is kept at all.
WebKitWebsiteDataManager* make_data_manager() {
    auto folder = startup::resolve_data_folder();
    const auto kept = folder ? inference::DataPaths::under(*folder).web_storage() : std::filesystem::path{};
    gchar* scratch = g_dir_make_tmp("tolvar-web-XXXXXX", nullptr);
    if (!folder || !scratch || !private_folder(kept)) {
        if (scratch) ::rmdir(scratch);
        g_free(scratch);
        fmt::print(stderr, "tolvar: the web view keeps no files this run\n");
        return webkit_website_data_manager_new_ephemeral();
    }
    const std::filesystem::path scratch_path(scratch);
    g_free(scratch);
    auto* manager = webkit_website_data_manager_new("base-data-directory", kept.c_str(), "base-cache-directory",
                                                    scratch_path.c_str(), nullptr);
    add_exit_step("tolvar-web-scratch", std::chrono::seconds(1), [scratch_path] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_path, ignored);
    });
    webkit_website_data_manager_set_itp_enabled(manager, FALSE);
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
    // Cleared once the main loop runs, after the page was asked for: the
    // clearing starts the network process, which the page's load does not
    // wait for (its assets come from this process), and the page reads none
    // of what is cleared.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            webkit_website_data_manager_clear(
                static_cast<WebKitWebsiteDataManager*>(data),
                static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_LOCAL_STORAGE), 0,
                nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(manager), g_object_unref);
    return manager;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
    Window* main = runtime().windows.find("main");
    return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tolvar");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

#ifdef TOLVAR_TEST_HOOKS
void startup_mark(std::string_view stage, double epoch_ms) { timing_mark("tolvar-startup", stage, epoch_ms); }

void on_page_loaded(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (!value) return;
    if (jsc_value_is_number(value)) startup_mark("dom-content-loaded", jsc_value_to_double(value));
    g_object_unref(value);
}

// The page's end of DOMContentLoaded. The load can finish before the module
// script has run (the document's own load does not wait for it), so the
// reading waits for the event when it has not ended yet.
constexpr const char* dom_content_loaded_script = R"(
const ended = () => performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? 0;
if (!(ended() > 0))
    await new Promise((done) => document.addEventListener('DOMContentLoaded', () => setTimeout(done, 0), { once: true }));
return performance.timeOrigin + ended();
)";

void on_startup_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    static bool reported = false;
    if (reported) return;
    if (event == WEBKIT_LOAD_STARTED) startup_mark("load-started", now_epoch_ms());
    if (event == WEBKIT_LOAD_COMMITTED) startup_mark("load-committed", now_epoch_ms());
    if (event != WEBKIT_LOAD_FINISHED) return;
    reported = true;
    startup_mark("load-finished", now_epoch_ms());
    webkit_web_view_call_async_javascript_function(view, dom_content_loaded_script, -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_page_loaded, nullptr);
}
#endif

}  // namespace

#ifdef TOLVAR_TEST_HOOKS
bool startup_timing() {
    static const bool on = std::getenv("TOLVAR_STARTUP_TIMING") != nullptr;
    return on;
}

void timing_mark(std::string_view source, std::string_view stage, double epoch_ms) {
    fmt::print(stderr, "{}: {} {:.1f}\n", source, stage, epoch_ms);
    std::fflush(stderr);
}

double now_epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}
#endif

void raise_in_main_page(std::string_view event) {
    post_to_main([script = fmt::format("window.dispatchEvent(new CustomEvent('{}'))", event)] {
        Window* main = runtime().windows.find("main");
        if (!main || !main->view) return;
        webkit_web_view_evaluate_javascript(main->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

bool allowed_navigation(std::string_view uri) {
    constexpr std::string_view own = "tolvar://localhost";
    // A preview loads into its frame; it reaches nothing of the app's (its
    // own policy, another origin, and the bridge wants the top frame's key).
    if (uri.starts_with(std::string(previews::scheme) + "://")) return true;
    if (!uri.starts_with(own)) return false;
    uri.remove_prefix(own.size());
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

void install_web_context() {
    if (shared_context) return;
    WebKitWebsiteDataManager* data = make_data_manager();
    shared_context = webkit_web_context_new_with_website_data_manager(data);
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
    g_object_unref(data);
    // The assets come from the app itself, so no cache saves a load; but
    // without the memory cache the script and the style sheet that the
    // preload scanner already fetched cannot be used, and each is asked for
    // and unpacked a second time before the page can run.
    webkit_web_context_set_cache_model(shared_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(shared_context, "tolvar", serve_asset, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(shared_context, "tolvar-file", serve_file, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(shared_context, previews::scheme, serve_preview, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tolvar");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tolvar");
    webkit_security_manager_register_uri_scheme_as_secure(security, "tolvar-file");
    webkit_security_manager_register_uri_scheme_as_secure(security, previews::scheme);
    // The page has no network of its own: the refused navigations aside, the
    // web view would still open speculative connections (a clicked link is
    // pre-connected before its policy is decided). Everything outbound goes
    // through the app's gated transport instead, so the web view's traffic is
    // sent to a proxy address that refuses it.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(no_network_proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(shared_context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    if (runtime().options.automation) {
        webkit_web_context_set_automation_allowed(shared_context, TRUE);
        g_signal_connect(shared_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
}

WebKitWebView* create_web_view(const std::string& label, std::string_view query) {
#ifdef TOLVAR_TEST_HOOKS
    if (startup_timing() && label == "main") startup_mark("create-web-view", now_epoch_ms());
#endif
    install_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_object_set_data_full(G_OBJECT(content), label_key, g_strdup(label.c_str()), g_free);
    // The command handler is installed by the IPC bridge (install_webkit_bridge).

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context, "user-content-manager",
                                              content, "is-controlled-by-automation", runtime().options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    if (label == "main") {
        // The photo sheet's camera; every request is answered below.
        webkit_settings_set_enable_media_stream(settings, TRUE);
#ifdef TOLVAR_TEST_HOOKS
        // Test builds: the web view's own stand-in camera, for the walks.
        if (const char* mock = std::getenv("TOLVAR_TEST_MOCK_CAMERA"); mock && std::string_view(mock) == "1")
            webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    }
#ifdef TOLVAR_TEST_HOOKS
    if (startup_timing() && label == "main") g_signal_connect(view, "load-changed", G_CALLBACK(on_startup_load), nullptr);
#endif
    if (label == "main") unpack_ahead({"/assets/index.js", "/assets/chunk.js", "/assets/index.css"});
    std::string address = fmt::format("{}/{}{}{}", context::asset_origin, runtime().context->main_window.page,
                                      query.empty() ? "" : "?", query);
    if (label == "main") preload_web_software_gl();
    webkit_web_view_load_uri(view, address.c_str());
#ifdef TOLVAR_TEST_HOOKS
    if (startup_timing() && label == "main") startup_mark("load-asked", now_epoch_ms());
#endif
    return view;
}

}  // namespace tolvar::shell
