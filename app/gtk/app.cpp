#include "gtk/app.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/uuid.hpp"
#include "gtk/dialogs.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "shell/hold.hpp"
#include "shell/links.hpp"
#include "shell/pool.hpp"
#include "shell/startup.hpp"
#include "webview/webview.hpp"
#include "content_security_policy.hpp"

namespace kelvorn::desktop {

namespace {

// The page may load nothing from the network; everything outside it goes
// through commands. The policy is the page's own (web/content-security-policy.txt),
// written into a header at configure time so the two cannot drift.
constexpr const char* CONTENT_SECURITY_POLICY = KELVORN_CONTENT_SECURITY_POLICY;

constexpr const char* APP_URI = "kelvorn://app/";
constexpr const char* RESOURCE_PREFIX = "/org/kelvorn/app/";

// The bridge the page codes against. Runs before the page's own scripts, in
// the top frame of the app origin only. The message handlers exist in every
// frame, so each message carries this run's token, which only the top frame's
// bridge holds: a subframe's message is refused however it reached the page.
constexpr std::string_view TOKEN_MARK = "@BRIDGE_TOKEN@";
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const token = "@BRIDGE_TOKEN@";
  const handlers = window.webkit.messageHandlers;
  const kelvorn = handlers.kelvorn;
  const theme = handlers.kelvornTheme;
  const reply = kelvorn.postMessage.bind(kelvorn);
  const note = theme.postMessage.bind(theme);
  const post = (message) => reply({ token, ...message });
  const events = new Set(["kelvorn-changed", "kelvorn-progress", "kelvorn-about", "kelvorn-close-asked"]);
  const shell = Object.freeze({
    invoke(command, args) {
      return post({ command: String(command), args: args === undefined ? {} : args }).then((text) => {
        let envelope;
        try {
          envelope = JSON.parse(text);
        } catch {
          throw "unreadable answer";
        }
        // Raw bytes wait in the shell under a one-time name and come back as an ArrayBuffer.
        if (envelope.ok && typeof envelope.bytes === "string")
          return fetch("kelvorn://app/.bytes/" + envelope.bytes).then((r) => {
            if (!r.ok) throw "unreadable answer";
            return r.arrayBuffer();
          });
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    },
    listen(name, handler) {
      if (!events.has(name)) throw new TypeError("unknown event " + name);
      const listener = (event) => handler(event.detail);
      window.addEventListener(name, listener);
      return () => window.removeEventListener(name, listener);
    },
    setTheme(theme) {
      note({ token, theme: theme === "light" || theme === "dark" ? theme : null });
    },
  });
  Object.defineProperty(window, "kelvornShell", { value: shell, writable: false, configurable: false });
})();)JS";

struct App {
    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool automation = false;
    bool started = false;
    int status = 0;
    std::atomic<bool> closing{false};
    gboolean start_dark = FALSE;

    std::unique_ptr<DataFolderLock> lock;
    // Held by the top frame's bridge only (see BRIDGE_SCRIPT); made once per run.
    std::string bridge_token;

    // Raw byte answers not fetched yet, by their one-time name, oldest first
    // (main thread only). A page that never fetches them (a reload) leaves at
    // most HELD_BYTES behind.
    std::map<std::string, std::string> held_bytes;
    std::deque<std::string> held_order;
    std::shared_ptr<Backend> backend;
    std::unique_ptr<webview::Webview> gate;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<Shell> shell;
    std::optional<std::string> held;
    std::unique_ptr<CommandHold> hold;

    WindowState state;
    // The page's language the web view follows; none until it is known.
    std::optional<bool> page_english;
};

App* APP = nullptr;

void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    APP->status = 1;
    g_application_quit(G_APPLICATION(APP->application));
}

// ---------------------------------------------------------------- assets

const char* content_type(const std::string& name) {
    static const std::pair<const char*, const char*> TYPES[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".pbf", "application/x-protobuf"},
    };
    for (const auto& [ext, type] : TYPES) {
        std::size_t n = std::strlen(ext);
        if (name.size() >= n && name.compare(name.size() - n, n, ext) == 0) return type;
    }
    return "application/octet-stream";
}

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
             const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, type);
    // Once a header map is set the content type given apart is lost, so it goes
    // into the map itself.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the map
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
    static const char TEXT[] = "not found";
    GBytes* body = g_bytes_new_static(TEXT, sizeof TEXT - 1);
    respond(request, 404, "Not Found", body, "text/plain; charset=utf-8");
    g_bytes_unref(body);
}

// The asset name a request asks for, or none: only the app host is served,
// and a name with an empty, "." or ".." segment never reaches a lookup.
std::optional<std::string> asset_name(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!parsed) return std::nullopt;
    std::optional<std::string> out;
    const char* host = g_uri_get_host(parsed);
    if (host && std::strcmp(host, "app") == 0 && std::strcmp(g_uri_get_scheme(parsed), "kelvorn") == 0) {
        char* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
        if (path && path[0] == '/') {
            std::string name = path + 1;
            if (name.empty()) name = "index.html";
            bool sound = true;
            std::size_t start = 0;
            while (start <= name.size()) {
                std::size_t end = name.find('/', start);
                if (end == std::string::npos) end = name.size();
                std::string_view segment(name.data() + start, end - start);
                if (segment.empty() || segment == "." || segment == "..") sound = false;
                start = end + 1;
            }
            if (sound) out = name;
        }
        g_free(path);
    }
    g_uri_unref(parsed);
    return out;
}

constexpr std::size_t HELD_BYTES = 32;
constexpr std::string_view BYTES_PREFIX = ".bytes/";

// A raw byte answer, served once: script message replies carry only JSON-like
// values, so an ArrayBuffer put into one reaches the page as an empty object.
void serve_bytes(WebKitURISchemeRequest* request, const std::string& token) {
    auto it = APP->held_bytes.find(token);
    if (it == APP->held_bytes.end()) return not_found(request);
    auto* bytes = new std::string(std::move(it->second));
    APP->held_bytes.erase(it);
    std::erase(APP->held_order, token);
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer data) { delete static_cast<std::string*>(data); }, bytes);
    respond(request, 200, "OK", body, "application/octet-stream");
    g_bytes_unref(body);
}

std::string hold_bytes(std::string bytes) {
    while (APP->held_order.size() >= HELD_BYTES) {
        APP->held_bytes.erase(APP->held_order.front());
        APP->held_order.pop_front();
    }
    char* uuid = g_uuid_string_random();
    std::string token = uuid;
    g_free(uuid);
    APP->held_bytes.emplace(token, std::move(bytes));
    APP->held_order.push_back(token);
    return token;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto name = asset_name(webkit_uri_scheme_request_get_uri(request));
    if (!name) return not_found(request);
    if (name->starts_with(BYTES_PREFIX)) return serve_bytes(request, name->substr(BYTES_PREFIX.size()));
    std::string resource = RESOURCE_PREFIX + *name;
    GBytes* body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!body) return not_found(request);
    respond(request, 200, "OK", body, content_type(*name));
    g_bytes_unref(body);
}

// ---------------------------------------------------------------- events

bool app_uri(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    bool ok = std::strcmp(g_uri_get_scheme(parsed), "kelvorn") == 0 && host &&
              std::strcmp(host, "app") == 0;
    g_uri_unref(parsed);
    return ok;
}

bool on_app_origin() { return app_uri(APP->view ? webkit_web_view_get_uri(APP->view) : nullptr); }

struct PendingEvent {
    std::string name;
    std::string payload;
};

gboolean emit_on_main(gpointer data) {
    std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
    if (APP->closing || !APP->view) return G_SOURCE_REMOVE;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event->name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", event->payload.c_str());
    webkit_web_view_call_async_javascript_function(
        APP->view, "window.dispatchEvent(new CustomEvent(name, { detail: JSON.parse(payload) }));",
        -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// Safe from any thread; an event that cannot be delivered is dropped.
void emit(std::string name, const json::Value& payload) {
    if (APP->closing) return;
    Reply text = answer_of(payload, true);
    if (!text.ok) return;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, emit_on_main,
                               new PendingEvent{std::move(name), std::move(text.json)}, nullptr);
}

// ---------------------------------------------------------------- bridge

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    Reply answer;
};

gboolean reply_on_main(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    if (!APP->closing) {
        // Resolved every time with an envelope, so that object errors travel
        // like texts. It crosses to the page as JSON text, which the bridge
        // parses: a value handed over as an object reaches the page with its
        // members in no fixed order.
        std::string envelope =
            pending->answer.bytes
                ? "{\"ok\":true,\"bytes\":\"" + hold_bytes(std::move(*pending->answer.bytes)) + "\"}"
            : pending->answer.ok ? "{\"ok\":true,\"value\":" + pending->answer.json + "}"
                                 : "{\"ok\":false,\"error\":" + pending->answer.json + "}";
        JSCValue* value = jsc_value_new_string(pending->js, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
        wipe(envelope);
    }
    wipe(pending->answer.json);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    return G_SOURCE_REMOVE;
}

void deliver(WebKitScriptMessageReply* reply, JSCContext* js, Reply answer) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, reply_on_main,
                               new PendingReply{reply, js, std::move(answer)}, nullptr);
}

// Whether a message comes from the top frame's bridge: an object whose `token`
// is this run's.
bool from_bridge(JSCValue* message) {
    if (!jsc_value_is_object(message)) return false;
    JSCValue* token = jsc_value_object_get_property(message, "token");
    bool ok = false;
    if (jsc_value_is_string(token)) {
        char* text = jsc_value_to_string(token);
        ok = !APP->bridge_token.empty() && APP->bridge_token == text;
        g_free(text);
    }
    g_object_unref(token);
    return ok;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    if (APP->closing) return FALSE;
    if (!on_app_origin() || !APP->shell || !from_bridge(message)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed here");
        return TRUE;
    }
    std::string command, args = "{}";
    {
        JSCValue* c = jsc_value_object_get_property(message, "command");
        if (jsc_value_is_string(c)) {
            char* text = jsc_value_to_string(c);
            command = text;
            g_free(text);
        }
        g_object_unref(c);
        JSCValue* a = jsc_value_object_get_property(message, "args");
        if (!jsc_value_is_undefined(a)) {
            char* text = jsc_value_to_json(a, 0);
            if (text) {
                args = text;
                ::explicit_bzero(text, std::strlen(text));
                g_free(text);
            }
        }
        g_object_unref(a);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    APP->shell->dispatch(command, std::move(args),
                         [reply, js](Reply answer) { deliver(reply, js, std::move(answer)); });
    return TRUE;
}

// The handler without reply still hands over a WebKitJavascriptResult in this
// API version; only the handler with reply passes the JSCValue itself.
void on_theme(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!on_app_origin() || !from_bridge(message)) return;
    JSCValue* value = jsc_value_object_get_property(message, "theme");
    gboolean dark = APP->start_dark;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (std::strcmp(text, "dark") == 0) dark = TRUE;
        if (std::strcmp(text, "light") == 0) dark = FALSE;
        g_free(text);
    }
    g_object_unref(value);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// ---------------------------------------------------------------- policy


gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (app_uri(webkit_uri_request_get_uri(request)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        // Responses keep the default: what the view cannot show becomes a
        // download, and every download is cancelled.
        default: return FALSE;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // A refused navigation is the policy at work; anything else is worth a line.
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        std::fprintf(stderr, "kelvorn: cannot load %s: %s\n", uri, error->message);
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// The page's file inputs. WebKit leaves the choice to the embedder; the shell's
// dialogs answer it (the native chooser titled "Open File", or the scripted
// dialogs under test) on a dialog worker, since a dialog blocks its caller, and
// the answer goes back to WebKit's request on the main thread.
struct ChooserAnswer {
    WebKitFileChooserRequest* request;
    DialogAnswer answer;
};

gboolean finish_chooser(gpointer data) {
    std::unique_ptr<ChooserAnswer> a(static_cast<ChooserAnswer*>(data));
    if (!APP->closing && a->answer.outcome == DialogAnswer::Outcome::path) {
        const char* files[] = {a->answer.path.c_str(), nullptr};
        webkit_file_chooser_request_select_files(a->request, files);
    } else {
        webkit_file_chooser_request_cancel(a->request);
    }
    g_object_unref(a->request);
    return G_SOURCE_REMOVE;
}

// The input's accept list as the dialog's filter: extensions as they are, and
// the MIME types of the files the page opens by their usual extensions.
DialogRequest chooser_request(WebKitFileChooserRequest* request) {
    DialogRequest r;
    r.kind = DialogKind::open_file;
    Filter filter;
    const gchar* const* accepted = webkit_file_chooser_request_get_mime_types(request);
    for (std::size_t i = 0; accepted && accepted[i]; ++i) {
        const std::string_view type = accepted[i];
        auto add = [&](std::string_view ext) {
            if (std::find(filter.extensions.begin(), filter.extensions.end(), ext) == filter.extensions.end())
                filter.extensions.emplace_back(ext);
        };
        if (type.starts_with('.') && type.size() > 1) add(type.substr(1));
        else if (type == "application/json") add("json");
        else if (type == "application/yaml" || type == "application/x-yaml" || type == "text/yaml") {
            add("yaml");
            add("yml");
        }
    }
    if (!filter.extensions.empty()) {
        filter.name = "*." + filter.extensions.front();
        for (std::size_t i = 1; i < filter.extensions.size(); ++i) filter.name += ", *." + filter.extensions[i];
        r.filters.push_back(std::move(filter));
    }
    return r;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    if (APP->closing || !APP->dialogs || !APP->pool || !on_app_origin()) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    const DialogRequest dialog = chooser_request(request);
    g_object_ref(request);
    APP->pool->submit(
        [request, dialog] {
            DialogAnswer answer;
            try {
                answer = APP->dialogs->show(dialog);
            } catch (...) {
                answer = DialogAnswer::cancelled();
            }
            g_idle_add(finish_chooser, new ChooserAnswer{request, std::move(answer)});
        },
        Work::dialog);
    return TRUE;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// ---------------------------------------------------------------- window state

std::vector<Rect> monitors() {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        out.push_back({g.x, g.y, g.width, g.height});
    }
    return out;
}

WindowState load_state() {
    std::filesystem::path file = window_state_file();
    std::string text;
    try {
        if (!file.empty()) text = base::read_file(file, 64 * 1024);
    } catch (const Error&) {
    }
    return read_window_state(text, monitors());
}

void save_state() {
    std::filesystem::path file = window_state_file();
    if (file.empty()) return;
    try {
        std::filesystem::create_directories(file.parent_path());
        base::write_file_atomic(file, window_state_text(APP->state), 0600);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot save the window state: %s\n", e.what());
    }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
    // The normal size and place are kept, so a maximised window comes back
    // with its own size when it is restored. The event's size is the one the
    // window now has; GTK's own may still be the one it asked for.
    if (!APP->state.maximized && !APP->state.fullscreen) {
        int x, y;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        APP->state.width = std::max(event->width, MIN_WIDTH);
        APP->state.height = std::max(event->height, MIN_HEIGHT);
        APP->state.x = x;
        APP->state.y = y;
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    APP->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    APP->state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---------------------------------------------------------------- language

// Date and time fields are written in the web view's own language, not the
// page's: the view is given the page's at start (as last heard) and whenever
// the page names it.
void follow_page_language(bool english, bool keep) {
    if (APP->page_english == english) return;
    APP->page_english = english;
    if (APP->context) {
        std::vector<std::string> names = view_languages(english);
        std::vector<const char*> list;
        for (const auto& n : names) list.push_back(n.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(APP->context, list.data());
    }
    std::filesystem::path file = page_language_file();
    if (!keep || file.empty()) return;
    try {
        std::filesystem::create_directories(file.parent_path());
        base::write_file_atomic(file, page_language_text(english), 0600);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot keep the page's language: %s\n", e.what());
    }
}

std::optional<bool> last_page_language() {
    std::filesystem::path file = page_language_file();
    try {
        if (!file.empty() && std::filesystem::exists(file)) return read_page_language(base::read_file(file, 64));
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- closing

// Every way of ending comes here: the window's close button (WM_DELETE_WINDOW),
// SIGTERM and SIGINT, the automation session's close, a window destroyed
// without asking. The last backup is taken, every open dialog is answered as
// cancelled (its worker would otherwise wait forever), the web process ends and
// the loop stops.
void begin_close() {
    if (APP->closing.exchange(true)) return;
    if (APP->backend) APP->backend->prepare_shutdown();
    if (APP->dialogs) APP->dialogs->cancel_all();
    if (APP->started) save_state();
    if (APP->view) webkit_web_view_terminate_web_process(APP->view);
    g_application_quit(G_APPLICATION(APP->application));
}

// The window's close while a long write runs (an import, a comparison, a
// fill): the page asks first, with what was saved of what, and the write goes
// on unless the operator chooses to close (close_window). Only the close
// button asks: a signal or a window destroyed from outside closes at once, and
// what the write committed stays recorded for the next start.
bool asked_before_closing() {
    if (!APP->backend || !APP->started) return false;
    json::Value writes;
    try {
        writes = APP->backend->running_writes();
    } catch (const std::exception&) {
        return false;
    }
    if (!writes.is_array() || writes.as_array().empty()) return false;
    emit("kelvorn-close-asked", writes);
    return true;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    if (!APP->closing && asked_before_closing()) return TRUE;
    begin_close();
    return TRUE;  // the window stays until the loop has stopped
}

void on_destroy(GtkWidget*, gpointer) {
    begin_close();
    APP->view = nullptr;
    APP->window = nullptr;
}

gboolean on_signal(gpointer) {
    begin_close();
    return G_SOURCE_CONTINUE;
}

void on_view_close(WebKitWebView*, gpointer) { begin_close(); }

// ---------------------------------------------------------------- automation

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return APP->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelvorn");
    webkit_application_info_set_version(info, 0, 48, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

// ---------------------------------------------------------------- start-up

std::filesystem::path cache_folder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    if (xdg && xdg[0] == '/') base = xdg;
    else if (const char* home = std::getenv("HOME")) base = std::filesystem::path(home) / ".cache";
    return base / APPLICATION_ID / "webview";
}

void build_view(const std::filesystem::path& data) {
    std::filesystem::path web_data = (data.empty() ? std::filesystem::path(".") : data) / ".webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", cache_folder().c_str(),
        nullptr);
    APP->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(APP->context, "kelvorn", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(APP->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelvorn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvorn");
    g_signal_connect(APP->context, "download-started", G_CALLBACK(on_download), nullptr);
    if (auto english = last_page_language()) follow_page_language(*english, false);
    if (APP->automation) {
        webkit_web_context_set_automation_allowed(APP->context, TRUE);
        g_signal_connect(APP->context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"kelvorn://app/*", nullptr};
    APP->bridge_token = base::Uuid::v4().to_string() + base::Uuid::v4().to_string();
    std::string bridge = BRIDGE_SCRIPT;
    bridge.replace(bridge.find(TOKEN_MARK), TOKEN_MARK.size(), APP->bridge_token);
    WebKitUserScript* script = webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::kelvorn", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvorn", nullptr);
    g_signal_connect(content, "script-message-received::kelvornTheme", G_CALLBACK(on_theme), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "kelvornTheme");

    APP->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", APP->context,
                                             "user-content-manager", content,
                                             "is-controlled-by-automation", APP->automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(APP->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef KELVORN_DEVTOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    g_signal_connect(APP->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(APP->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(APP->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(APP->view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(APP->view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_signal_connect(APP->view, "close", G_CALLBACK(on_view_close), nullptr);
}

void build_window() {
    APP->window = GTK_WINDOW(gtk_application_window_new(APP->application));
    gtk_window_set_title(APP->window, "kelvorn");
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(APP->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    APP->state = load_state();
    gtk_window_set_default_size(APP->window, APP->state.width, APP->state.height);
    if (APP->state.x && APP->state.y) gtk_window_move(APP->window, *APP->state.x, *APP->state.y);
    if (APP->state.maximized) gtk_window_maximize(APP->window);
    if (APP->state.fullscreen) gtk_window_fullscreen(APP->window);
    g_signal_connect(APP->window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(APP->window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(APP->window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(APP->window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    gtk_container_add(GTK_CONTAINER(APP->window), GTK_WIDGET(APP->view));
}

void on_activate(GtkApplication*, gpointer) {
    if (APP->started) {
        // A second start on the same session: show the running window.
        if (APP->window) gtk_window_present(APP->window);
        return;
    }
    APP->started = true;
    std::filesystem::path data;
    try {
        data = data_folder();
        APP->lock = std::make_unique<DataFolderLock>(data);
        Notifications notes{
            [] { emit("kelvorn-changed", json::Value()); },
            [](const json::Value& progress) { emit("kelvorn-progress", progress); },
        };
        // Read before any logbook opens: each facade starts its relayed node
        // with the test run's relay settings.
        TestSwitches tests = test_switches(APP->automation);
        if (tests.network) http::set_seam(std::move(tests.network));
        // The logbooks are open and both shared states exist before the page
        // loads, so no command can arrive early.
        APP->backend = open_logbooks(data, std::move(notes), std::move(tests.relay));
        APP->gate = std::make_unique<webview::Webview>();
        if (tests.dialogs)
            APP->dialogs = std::make_unique<FifoDialogs>(*tests.dialogs);
        else
            APP->dialogs = std::make_unique<GtkDialogs>();
        APP->pool = std::make_unique<WorkerPool>();
        APP->shell = std::make_unique<Shell>(APP->backend, *APP->gate, *APP->dialogs,
                                             [](const std::string& t) { open_external(t); }, *APP->pool);
        if (APP->held) {
            APP->hold = std::make_unique<CommandHold>(*APP->held, [](std::string_view command) {
                std::fprintf(stderr, "kelvorn: a call of %.*s waits on its worker\n",
                             static_cast<int>(command.size()), command.data());
            });
            APP->shell->hold_for_tests(APP->hold.get());
        }
        APP->shell->on_language([](bool english) { follow_page_language(english, true); });
        APP->shell->on_close([] { begin_close(); });
    } catch (const Error& e) {
        APP->started = false;
        return fail_start(e.message());
    } catch (const std::exception& e) {
        APP->started = false;
        return fail_start(e.what());
    }
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &APP->start_dark, nullptr);
    build_view(data);
    build_window();
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    webkit_web_view_load_uri(APP->view, APP_URI);
    gtk_widget_show_all(GTK_WIDGET(APP->window));
}

// A window destroyed from outside (xdotool windowclose) leaves requests in
// flight against it; GDK would end the program on their errors before the
// close sequence could run. Errors about windows that are gone are ignored.
int (*gdk_x_error_handler)(Display*, XErrorEvent*) = nullptr;
int on_x_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
    return gdk_x_error_handler ? gdk_x_error_handler(display, error) : 0;
}

}  // namespace

int run(int argc, char** argv) {
    // Never destroyed: at exit, workers still blocked are left as they are.
    App& app = *new App;
    APP = &app;
    app.automation = std::getenv("KELVORN_TEST_AUTOMATION") != nullptr;
    if (app.automation)
        std::fprintf(stderr, "kelvorn: KELVORN_TEST_AUTOMATION is set: the window accepts automation\n");
    for (const char* variable : {"KELVORN_TEST_DIALOGS", "KELVORN_TEST_NETWORK"})
        if (std::getenv(variable))
            std::fprintf(stderr, app.automation ? "kelvorn: %s is set: the test run's answers are used\n"
                                                : "kelvorn: %s is ignored without KELVORN_TEST_AUTOMATION\n",
                         variable);
    if (const char* hold = std::getenv("KELVORN_TEST_HOLD")) {
        app.held = held_command(hold, app.automation);
        if (app.held)
            std::fprintf(stderr, "kelvorn: KELVORN_TEST_HOLD is set: calls of %s wait until the program ends\n",
                         app.held->c_str());
        else
            std::fprintf(stderr, "kelvorn: KELVORN_TEST_HOLD is ignored: it needs KELVORN_TEST_AUTOMATION and a command name\n");
    }
    // WebKit opens a TCP inspector on these, which other local accounts could reach.
    if (!app.automation) {
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    int gtk_argc = argc > 0 ? 1 : 0;  // the program takes no arguments
    if (!gtk_init_check(&gtk_argc, &argv)) {
        std::fprintf(stderr, "cannot start kelvorn desktop: cannot open the display\n");
        return 1;
    }
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) gdk_x_error_handler = XSetErrorHandler(on_x_error);
    app.application = gtk_application_new(
        std::string(APPLICATION_ID).c_str(),
        app.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app.application, "activate", G_CALLBACK(on_activate), nullptr);
    int status = g_application_run(G_APPLICATION(app.application), gtk_argc, argv);
    if (status == 0) status = app.status;

    // The sequence ran in begin_close; its second half comes after the loop.
    if (app.backend) app.backend->prepare_shutdown();
    if (app.pool && !app.pool->wait_idle(std::chrono::seconds(10)))
        std::fprintf(stderr, "kelvorn: commands still running at exit\n");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return status;
}

}  // namespace kelvorn::desktop
