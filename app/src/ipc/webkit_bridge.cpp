#include "ipc/webkit_bridge.h"

#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "engine/random.h"
#include "ipc/window_services.h"

namespace tolvar::ipc {

namespace {

// Runs fn on the GTK thread.
template <class F>
void on_main_thread(F&& fn) {
    auto* heap = new std::function<void()>(std::forward<F>(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One loaded page of the view. Frames queue here and are drained on the GTK
// thread in arrival order, so a channel's order survives the hop.
class WebPage : public Page, public std::enable_shared_from_this<WebPage> {
public:
    explicit WebPage(WebKitWebView* view) : view_(view) { g_object_ref(view_); }
    ~WebPage() override {
        auto* view = view_;
        on_main_thread([view] { g_object_unref(view); });
    }

    bool deliver(std::uint32_t channel_id, std::string frame) override {
        if (!alive()) return false;
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            // Each frame on its own: a handler that throws does not cost the
            // frames after it in the same script (the error still reaches the
            // page's console).
            fmt::format_to(std::back_inserter(queue_),
                           "try{{window.__TOLVAR_IPC__&&window.__TOLVAR_IPC__.deliver({},{});}}"
                           "catch(e){{setTimeout(()=>{{throw e;}});}}",
                           channel_id, frame);
            schedule = !draining_;
            draining_ = true;
        }
        if (schedule) {
            auto self = shared_from_this();
            on_main_thread([self] { self->drain(); });
        }
        return true;
    }

private:
    // Whatever queued since the last drain goes as one script: one message to
    // the web process and one compile, however many frames a fast reply sent.
    void drain() {
        std::string script;
        {
            std::lock_guard lock(mutex_);
            script.swap(queue_);
            draining_ = false;
        }
        if (!alive() || script.empty()) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    WebKitWebView* view_;
    std::mutex mutex_;
    std::string queue_;
    bool draining_ = false;
};

class WebResponder : public Responder {
public:
    WebResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~WebResponder() override {
        auto* reply = reply_;
        auto* context = context_;
        on_main_thread([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    void resolve(std::string json_text) override { send("{\"ok\":" + json_text + "}"); }
    void reject(json::Value value) override { send("{\"err\":" + json::dump(value) + "}"); }

private:
    void send(std::string envelope) {
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        on_main_thread([reply, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Every frame of a page may post to the handler, the previews' frames too;
// only the top frame gets this load's key, from a script WebKit injects
// there alone, and every message must carry it.
// No key when the kernel gives no random bytes: then no message is keyed.
std::string fresh_key() {
    auto hex = engine::random_hex(24);
    return hex ? std::move(*hex) : std::string();
}

std::string key_script(std::string_view key) {
    return fmt::format(
        "(()=>{{const h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.{0};"
        "if(!h)return;const p=Object.getPrototypeOf(h);const post=p.postMessage;const key=\"{1}\";"
        "Object.defineProperty(p,\"postMessage\",{{value:function(m){{return post.call(this,"
        "m&&typeof m===\"object\"&&!Array.isArray(m)?Object.assign({{}},m,{{key}}):m);}}}});}})();",
        script_handler_name, key);
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Bridge {
    Host& host;
    WebKitWebView* view;
    std::string window;
    std::mutex mutex;
    std::shared_ptr<WebPage> page;
    // Read and replaced on the GTK thread only.
    std::string key;

    // A new key for each document: the script is replaced when the load
    // starts, before the document it is injected into exists.
    void new_key() {
        key = fresh_key();
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
        webkit_user_content_manager_remove_all_scripts(manager);
        const std::string source = key_script(key);
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }

    std::shared_ptr<WebPage> current() {
        std::lock_guard lock(mutex);
        return page;
    }
    void replace_page(bool make_new) {
        std::lock_guard lock(mutex);
        if (page) page->close();
        page = make_new ? std::make_shared<WebPage>(view) : nullptr;
    }
};

bool own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(app_origin);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    auto responder = std::make_shared<WebResponder>(reply, jsc_value_get_context(message));
    auto resolver = std::make_shared<Resolver>(responder);

    gchar* text = jsc_value_to_json(message, 0);
    auto parsed = text ? parse_payload(text) : json::Parsed<json::Value>(std::unexpected(json::JsonError{"no message"}));
    g_free(text);
    bool keyed = false;
    if (parsed && parsed->is_object()) {
        if (auto it = parsed->find("key"); it != parsed->end()) {
            keyed = it->is_string() && !bridge->key.empty() && same_key(it->get<std::string>(), bridge->key);
            parsed->erase(it);
        }
    }
    auto message_read = read_call_message(std::move(parsed));
    // A page from anywhere else, or a frame inside ours, has no rights at all.
    if (!own_page(bridge->view) || !keyed) {
        resolver->reject(json::Value(
            fmt::format("Command {} not allowed by ACL", message_read ? message_read->command : std::string())));
        return TRUE;
    }
    if (!message_read) {
        resolver->reject(json::Value(std::move(message_read.error().text)));
        return TRUE;
    }
    // The framework's own services answer here, on the GTK thread they need.
    if (is_framework_service(message_read->command)) {
        const auto* args = std::get_if<json::Value>(&message_read->payload);
        run_framework_service(GTK_WIDGET(bridge->view), bridge->window, message_read->command,
                              args ? *args : json::Value(), [resolver](ServiceAnswer answer) {
                                  if (answer.ok)
                                      resolver->resolve(json::dump(answer.value));
                                  else
                                      resolver->reject(std::move(answer.value));
                              });
        return TRUE;
    }
    Call call;
    call.command = std::move(message_read->command);
    call.payload = std::move(message_read->payload);
    call.window = bridge->window;
    call.resolver = std::move(resolver);
    call.page = bridge->current();
    Host* host = &bridge->host;
    // An asynchronous command only passes the gate here and becomes a task:
    // a hop through a delivery thread first would add one more wake-up to
    // every such call for nothing.
    const CommandInfo* info = find_command(call.command);
    if (info && info->kind == CommandKind::async_task) {
        host->invoke(std::move(call));
        return TRUE;
    }
    // Off the GTK thread: synchronous bodies run on a delivery thread; those
    // of one record on the one thread that keeps their order, where four
    // threads let a page's second write of its settings apply and answer
    // before its first, and the page then showed the first as the newest.
    const bool in_order = info && info->kind == CommandKind::in_order;
    auto moved = std::make_shared<Call>(std::move(call));
    (in_order ? host->runtime().in_order() : host->runtime().delivery()).post([host, moved] { host->invoke(std::move(*moved)); });
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: channels of the old one fail from now on, and so do
    // its calls (a change of the address's fragment loads no document).
    if (event == WEBKIT_LOAD_STARTED) {
        static_cast<Bridge*>(data)->replace_page(true);
        static_cast<Bridge*>(data)->new_key();
    }
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<Bridge*>(data)->replace_page(false); }

}  // namespace

void install_webkit_bridge(Host& host, WebKitWebView* view, std::string window_label) {
    auto* bridge = new Bridge{host, view, std::move(window_label), {}, nullptr, {}};
    bridge->replace_page(true);
    bridge->new_key();
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, script_handler_name, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::tolvar", G_CALLBACK(on_message), bridge);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), bridge);
    g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), bridge);
    // The bridge lives as long as the view.
    g_object_set_data_full(G_OBJECT(view), "tolvar-ipc-bridge", bridge,
                           [](gpointer data) { delete static_cast<Bridge*>(data); });
}

}  // namespace tolvar::ipc
