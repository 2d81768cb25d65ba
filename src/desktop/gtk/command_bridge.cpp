/*
 * Connects the page script to the host. An injected script in the bridge world relays window
 * messages to a WebKit message handler that can reply. `on_call` turns each message into a
 * `PageCall` for the host, and a shared `PendingReply` carries the host's answer back to the
 * script's promise. `install_command_bridge` wires the signal, registers the handler and adds the
 * script.
 */
#include "desktop/gtk/command_bridge.hpp"

#include <memory>
#include <utility>

namespace zorla::desktop::gtk {

namespace {

// The script drops untrusted events, calls without a string command and messages without a source.
// Args that are not an object become {} and are sent as JSON text, and the reply goes to the
// sending window with the call's id and `*` as target origin.
constexpr const char* k_bridge_script = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.zorla;
  window.addEventListener("message", (event) => {
    const call = event.data && event.data.zorlaInvoke;
    if (!event.isTrusted || !call || typeof call.command !== "string" || !event.source) return;
    const target = event.source;
    const frame = target === window ? "main" : "sub";
    const args = (call.args && typeof call.args === "object") ? call.args : {};
    const answer = (reply) => target.postMessage({ zorlaReply: Object.assign({ id: call.id }, reply) }, "*");
    handler.postMessage({ command: call.command, args: JSON.stringify(args), frame }).then(
      (value) => answer({ ok: true, value }),
      (error) => answer({ ok: false, error: String((error && error.message) || error) }));
  });
})();
)JS";

struct Bridge {
    WebKitWebView* view = nullptr;
    std::string label;
    WebViewHost* host = nullptr;
};

// A missing or non-string property gives an empty string; both the property and its text are
// released.
std::string text_property(JSCValue* message, const char* name) {
    JSCValue* property = jsc_value_object_get_property(message, name);
    char* text = jsc_value_is_string(property) ? jsc_value_to_string(property) : nullptr;
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(property);
    return out;
}

/// One reply waiting to be given back to the page, holding what it needs.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    /// Main thread.
    void answer(const PageAnswer& outcome) {
        // Only the first answer reaches the page; any later one is dropped.
        if (m_answered) return;
        m_answered = true;
        if (!outcome.ok) {
            webkit_script_message_reply_return_error_message(m_reply, outcome.failure.c_str());
            return;
        }
        // A successful value reaches the page as JSON text parsed in the calling page's context.
        const std::string text = outcome.value.dump();
        JSCValue* value = jsc_value_new_from_json(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    bool m_answered = false;
};

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    // The reply is shared so the answer callback can be copied and kept by the host until it
    // answers later. The reply and context stay referenced until the last copy goes.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    PageCall call;
    call.command = text_property(message, "command");
    // Any frame text other than `main`, including a missing one, counts as a sub-frame.
    call.frame = text_property(message, "frame") == "main" ? manifest::FrameKind::main : manifest::FrameKind::sub;
    // Parsing runs without exceptions, so malformed text gives a discarded value. That value, or
    // any non-object such as `[1]`, is replaced by an empty object.
    call.arguments = nlohmann::json::parse(text_property(message, "args"), nullptr, false);
    if (!call.arguments.is_object()) call.arguments = nlohmann::json::object();
    call.window_label = bridge->label;
    // The engine's address of the page, not anything the page sent.
    const char* uri = webkit_web_view_get_uri(bridge->view);
    call.page_address = uri != nullptr ? uri : "";
    bridge->host->on_page_call(std::move(call), [pending](const PageAnswer& answer) { pending->answer(answer); });
    // TRUE tells WebKit the reply will be given, possibly after this returns.
    return TRUE;
}

}  // namespace

void install_command_bridge(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                            WebViewHost& host) {
    // The signal connection owns this, and its destroy notify deletes it.
    auto* bridge = new Bridge{view, std::move(label), &host};
    g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + k_bridge_handler).c_str(),
                          G_CALLBACK(on_call), bridge,
                          [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_bridge_handler, k_bridge_world);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference, so this one is dropped.
    webkit_user_script_unref(script);
}

}  // namespace zorla::desktop::gtk
