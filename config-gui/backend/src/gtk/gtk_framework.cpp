// The GTK window with its web view: the page's scheme, the page's messages, the window
// operations, the blocked keys, and WebDriver automation for tests.

#include "ostedit/gtk_framework.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "gobject_ref.hpp"
#include "ostedit/key_blocker.hpp"
#include "ostedit/page_assets.hpp"
#include "ostedit/settings_store.hpp"
#include "ostedit/task_runner.hpp"
#include "platform/system.hpp"
#include "save_dialog.hpp"

namespace ostedit {

// A const array at namespace scope has internal linkage by default, so the extern is needed, and
// the declaration stands outside the unnamed namespace so that it links to the definition
// elsewhere.
extern const char page_bridge_script[];

namespace fs = std::filesystem;

namespace {

constexpr const char* page_scheme = "ostedit";
constexpr const char* page_origin = "ostedit://app/";
// The detail in the "script-message-received::ostedit" signal name repeats this word, so the two
// have to change together.
constexpr const char* message_handler = "ostedit";

// Invalid UTF-8 in a string becomes the replacement character; with the default error handler dump
// would throw.
std::string json_text(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Messages to the page, from any thread, delivered on the main thread in the order given.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
public:
    // Queues the text and schedules at most one idle source. Three posts before the main loop gets
    // round to it give one source and one script with three deliveries. After close() the text is
    // dropped without a word to the caller.
    void post(std::string text) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(text));
        if (scheduled_) return;
        scheduled_ = true;
        // Runs at the priority of ordinary events, not the lower one of idle work. The source owns
        // a heap copy of the shared_ptr, so the channel outlives its other owners until the source
        // is removed and the lambda deletes that copy.
        g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain_source,
                        new std::shared_ptr<PageChannel>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<PageChannel>*>(data); });
    }

    // Main thread only.
    void attach(WebKitWebView* view) { view_ = view; }
    // Forgets the view and what was still queued. A drain already scheduled then finds no view and
    // does nothing, and a second call changes nothing, which matters because on_destroy, the
    // window's destructor and run() each make it.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        view_ = nullptr;
    }

private:
    static gboolean drain_source(gpointer data) {
        (*static_cast<std::shared_ptr<PageChannel>*>(data))->drain();
        // One shot: the next post() after the drain schedules a new source.
        return G_SOURCE_REMOVE;
    }

    void drain() {
        std::deque<std::string> batch;
        {
            // The swap and the cleared flag belong under one lock. A post() just after it sees
            // scheduled_ false and adds a source of its own; were the flag cleared later, that
            // message could sit in the queue with nothing to deliver it.
            std::lock_guard lock(mutex_);
            batch.swap(queue_);
            scheduled_ = false;
        }
        // view_ is read without the lock because attach(), close() and this method run on the main
        // thread.
        if (view_ == nullptr || batch.empty()) return;
        // The test keeps a document that has not defined the function from raising a script error;
        // the batch is then skipped.
        std::string script = "if (window.__ostedit_deliver) {";
        for (const std::string& text : batch) {
            // A JSON string in ASCII is a script string literal.
            script += fmt::format("window.__ostedit_deliver({});", Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
        }
        script += "}";
        // Evaluated outside the lock, so other threads can post meanwhile. No callback is passed,
        // so the outcome of the script is not looked at.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    std::mutex mutex_;
    std::deque<std::string> queue_;
    // True from the post() that adds a source until drain() has taken the queue.
    bool scheduled_ = false;
    bool closed_ = false;
    WebKitWebView* view_ = nullptr;
};

// What the application sees of the window: events go to the page through the channel, tasks to the
// worker threads. It holds no pointer to the window, so it can be made before the window and
// outlive it.
class WindowHost : public Host {
public:
    explicit WindowHost(std::shared_ptr<PageChannel> channel) : channel_(std::move(channel)) {}

    // May be called from any thread, since post() locks. The result is true even when the channel
    // is closed and drops the message, so it does not tell of delivery.
    bool emit(std::string_view name, const Json& payload) override {
        Json message = Json::object();
        message["event"] = name;
        message["payload"] = payload;
        channel_->post(json_text(message));
        return true;
    }

    ost::Status spawn(std::function<void()> task) override { return runner_.spawn(std::move(task)); }

private:
    std::shared_ptr<PageChannel> channel_;
    TaskRunner runner_;  // last: its workers are joined before the rest goes
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Links the page may hand to the system's applications.
bool user_link(std::string_view uri) {
    return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:") ||
           starts_with(uri, "tel:");
}

// Owns the GTK window and connects the web view to the application. A page message arrives in
// on_script_message, goes to the application or to handle_window_request, and its answer returns
// through the channel. The signal handlers get `this` as a raw pointer, hence no copying and the
// disconnects in the destructor. Main thread only.
class MainWindow {
public:
    MainWindow(const Application& application, const AppContext& context, const WindowSettings& settings,
               std::shared_ptr<PageChannel> channel)
        : application_(application),
          assets_(settings.page_directory),
          store_(settings.store_directory.empty()
                     ? fs::path(g_get_user_data_dir()) / context.config.identifier
                     : settings.store_directory),
          channel_(std::move(channel)),
          csp_(context.config.content_security_policy),
          automation_(settings.automation) {
        // Only the first configured window is shown. run() has already turned away an empty list,
        // for which at() would throw.
        const WindowConfig& config = context.config.windows.at(0);
        WebKitWebContext* web_context = webkit_web_context_get_default();
        // The default web context is shared by the whole process and keeps the scheme once
        // registered, so a second MainWindow must not register it again. The handler is therefore
        // given no window and looks up current_ instead.
        if (!scheme_registered_) {
            webkit_web_context_register_uri_scheme(web_context, page_scheme, &MainWindow::serve_asset, nullptr, nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
            webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
            scheme_registered_ = true;
        }
        // Set before the page is loaded below, because serve_asset answers "No page here" while it
        // is null.
        current_ = this;
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(&MainWindow::on_automation_started), this);
        }

        content_ = gtk::ObjectRef<WebKitUserContentManager>(webkit_user_content_manager_new());
        // Connected before the handler is registered, so that no message can arrive with nobody
        // listening.
        g_signal_connect(content_.get(), "script-message-received::ostedit", G_CALLBACK(&MainWindow::on_script_message),
                         this);
        webkit_user_content_manager_register_script_message_handler(content_.get(), message_handler);
        // Injected at document start, so the bridge is there before the page's own scripts run,
        // and into the top frame only.
        WebKitUserScript* bridge =
            webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_.get(), bridge);
        // The content manager holds its own reference to the script.
        webkit_user_script_unref(bridge);

        // Console messages reach standard output only in automation runs.
        WebKitSettings* view_settings = webkit_settings_new_with_settings(
            "enable-developer-extras", FALSE, "enable-caret-browsing", FALSE, "enable-back-forward-navigation-gestures",
            FALSE, "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout",
            automation_ ? TRUE : FALSE, nullptr);
        // The context, the content manager and the automation flag are construct-only properties:
        // they must be given here and cannot be set on a finished view.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content_.get(), "settings", view_settings, "is-controlled-by-automation",
                                             automation_ ? TRUE : FALSE, nullptr));
        // The view has taken its own reference to the settings.
        g_object_unref(view_settings);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(config.width), static_cast<gint>(config.height));
        // A widget's size request acts as the window's minimum size; the default size above is
        // only where it starts.
        gtk_widget_set_size_request(window_, static_cast<gint>(config.min_width), static_cast<gint>(config.min_height));
        gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations ? TRUE : FALSE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        if (!config.file_drop) {
            // The view stays a drop target for the page's own drags (the device rows'
            // reorder); what other programs drag over it, files above all, is refused
            // before the view sees it.
            g_signal_connect(view_, "drag-motion", G_CALLBACK(&MainWindow::on_drag_motion), this);
            g_signal_connect(view_, "drag-drop", G_CALLBACK(&MainWindow::on_drag_drop), this);
        }

        g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&MainWindow::on_window_state), this);
        g_signal_connect(view_, "key-press-event", G_CALLBACK(&MainWindow::on_key_press), this);
        g_signal_connect(view_, "button-press-event", G_CALLBACK(&MainWindow::on_button_press), this);
        g_signal_connect(view_, "scroll-event", G_CALLBACK(&MainWindow::on_scroll), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(&MainWindow::on_context_menu), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
        g_signal_connect(view_, "close", G_CALLBACK(&MainWindow::on_view_close), this);
        // Attached before the load starts, so that messages drained from the main loop have a view
        // to go to.
        channel_->attach(view_);

        webkit_web_view_load_uri(view_, (std::string(page_origin) + config.url).c_str());
        gtk_widget_show_all(window_);
    }

    ~MainWindow() {
        // First, so that a drain still waiting in the main loop cannot reach a view that is about
        // to go.
        channel_->close();
        // The default context outlives this window and would otherwise call on_automation_started
        // with a dangling pointer.
        if (automation_) g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
        // window_ is null when the user closed the window, since on_destroy cleared it; the view
        // went with it and must not be touched. When it is still set, the handlers go before the
        // destroy, so that on_destroy does not run and call gtk_main_quit from here.
        if (window_ != nullptr) {  // the view lives as long as its window
            g_signal_handlers_disconnect_by_data(view_, this);
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        // content_ holds a reference of its own, so the manager can still exist after the window
        // and needs a separate disconnect.
        if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
        current_ = nullptr;
    }

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

private:
    // ---- the page's files ----

    static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
        MainWindow* self = current_;
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Holds the whole URI, not only its host part, because it is compared with page_origin. A
        // null URI becomes an empty text, which does not match.
        const std::string host = [&] {
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            return std::string(uri != nullptr ? uri : "");
        }();
        // The null check comes first, since self is used to the right of it. A missing window, a
        // foreign URI and a failed read all end in the same not-found error below.
        ost::Result<PageAsset> asset = self != nullptr && starts_with(host, page_origin)
                                           ? self->assets_.read(path != nullptr ? path : "")
                                           : ost::fail(-1, "No page here");
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().message.c_str());
            // The request copies the error, so it is freed here.
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Moved to the heap so that GBytes can serve the text without copying it; the free
        // function deletes the string with the last reference.
        auto* content = new std::string(std::move(asset->content));
        GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                                   [](gpointer data) { delete static_cast<std::string*>(data); }, content);
        gtk::ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        // The stream keeps the bytes, and with them the string, alive, so content->size() below is
        // still valid.
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(content->size()));
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Sent with each asset served here, so the policy does not depend on the page declaring
        // one.
        soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- the page's messages ----

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Messages are JSON carried as text; a page script that posts an object or a number is
        // ignored.
        if (!jsc_value_is_string(value)) return;
        const gtk::OwnedText text(jsc_value_to_string(value));
        static_cast<MainWindow*>(data)->handle_message(text.get());
    }

    // Splits the two kinds of message: one with "hostId" is for the window, one with "cmd" for the
    // application. Text that is not a JSON object gets no answer, as it has no id to answer to.
    void handle_message(const char* text) {
        // With exceptions turned off, bad input gives a discarded value instead of throwing
        // through the C signal code.
        const Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) return;
        if (message.contains("hostId")) {
            handle_window_request(message["hostId"], message.value("op", std::string()),
                                  message.contains("args") ? message["args"] : Json::object());
            return;
        }
        // Any JSON value may be an id; it is only sent back. The contains() checks are needed
        // because operator[] on a const object must not be asked for an absent key.
        const Json id = message.contains("id") ? message["id"] : Json(nullptr);
        if (!message.contains("cmd") || !message["cmd"].is_string()) {
            Json answer = Json::object();
            answer["id"] = id;
            answer["error"] = "Invalid message: expected {\"id\": ..., \"cmd\": \"<name>\", \"args\": {...}}";
            channel_->post(json_text(answer));
            return;
        }
        const Json args = message.contains("args") ? message["args"] : Json::object();
        // The callback may run later and on another thread, so it holds the channel and a copy of
        // the id, not `this`. An answer that comes after the window has gone is dropped by the
        // closed channel.
        application_.invoke_handler(message["cmd"].get<std::string>(), args,
                                    [channel = channel_, id](CommandResult result) {
                                        channel->post(json_text(answer_message("id", id, std::move(result))));
                                    });
    }

    void answer_window_request(const Json& host_id, ost::Result<Json> result) {
        channel_->post(json_text(answer_message("hostId", host_id, std::move(result))));
    }

    // Each request gets one answer. A branch either answers itself and returns, or falls through
    // to the null answer at the end; a new operation has to do one or the other.
    void handle_window_request(const Json& host_id, const std::string& op, const Json& args) {
        GtkWindow* window = GTK_WINDOW(window_);
        if (op == "window.minimize") {
            gtk_window_iconify(window);
        } else if (op == "window.maximize") {
            gtk_window_maximize(window);
        } else if (op == "window.unmaximize") {
            gtk_window_unmaximize(window);
        } else if (op == "window.toggleMaximize") {
            if (gtk_window_is_maximized(window)) {
                gtk_window_unmaximize(window);
            } else {
                gtk_window_maximize(window);
            }
        } else if (op == "window.close") {
            // Answered before the close, because the channel takes no more messages once the
            // window is destroyed.
            answer_window_request(host_id, Json(nullptr));
            gtk_window_close(window);
            return;
        } else if (op == "window.isMaximized") {
            answer_window_request(host_id, Json(static_cast<bool>(gtk_window_is_maximized(window))));
            return;
        } else if (op == "window.startDrag") {
            start_drag();
        } else if (op == "store.load" || op == "store.save") {
            // Arguments that are not an object count as an empty file name, and it is left to the
            // store to accept or refuse it.
            const std::string file = args.is_object() ? args.value("file", std::string()) : std::string();
            if (op == "store.load") {
                answer_window_request(host_id, store_.load(file));
                return;
            }
            // Without "values" the store is handed a JSON null.
            ost::Status saved = store_.save(file, args.is_object() && args.contains("values") ? args["values"] : Json());
            answer_window_request(host_id, saved ? ost::Result<Json>(Json(nullptr)) : ost::fail(std::move(saved).error()));
            return;
        } else if (op == "dialog.save") {
            // The dialog answers after this method has returned, so the callback owns copies of
            // the channel and the id. A cancelled dialog gives the result null, not an error.
            gtk::show_save_dialog(window, args.is_object() ? args : Json::object(),
                                  [channel = channel_, host_id](std::optional<std::string> chosen) {
                                      Json answer = Json::object();
                                      answer["hostId"] = host_id;
                                      answer["result"] = chosen ? Json(*chosen) : Json(nullptr);
                                      channel->post(json_text(answer));
                                  });
            return;
        } else {
            answer_window_request(host_id, ost::fail(-1, fmt::format("Unknown window operation {}", op)));
            return;
        }
        answer_window_request(host_id, Json(nullptr));
    }

    // Moves the window with the pointer while the button that pressed on the drag region
    // is still down.
    void start_drag() {
        // A drag needs the button, place and time of a real press, which on_button_press recorded.
        if (!press_) return;
        GdkWindow* surface = gtk_widget_get_window(window_);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (surface == nullptr || pointer == nullptr) return;
        GdkModifierType mask{};
        // Only the button mask is wanted, so both coordinates are null. The request came through
        // the page, and the button may have been let go in the meantime.
        gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
        if ((mask & GDK_BUTTON1_MASK) == 0) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button), static_cast<gint>(press_->x),
                                   static_cast<gint>(press_->y), press_->time);
    }

    // Carries no size; the page is only told that something changed.
    void report_resize() { channel_->post(R"({"hostEvent":"resized"})"); }

    // ---- signals ----

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        // The view goes down with the window, so the channel must forget it here and not wait for
        // the destructor.
        self->channel_->close();
        self->window_ = nullptr;
        // Makes gtk_main() in run() return, after which the MainWindow itself is destroyed.
        gtk_main_quit();
    }

    // The page closed itself (window.close(), or the end of an automation session).
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        // The event also comes when the window only moves, so the size is compared with the last
        // one. Both fields start at 0, so the first real size is reported too.
        if (event->width != self->width_ || event->height != self->height_) {
            self->width_ = event->width;
            self->height_ = event->height;
            self->report_resize();
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        // Reported even if on_configure also does so for the same change; the page may hear of one
        // change twice.
        if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
            static_cast<MainWindow*>(data)->report_resize();
        }
        return FALSE;
    }

    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
        // Brings the key to the form used in the table of blocked keys: Shift+R arrives as "R" and
        // becomes "r", "KP_Add" becomes "kp_add". TRUE below stops the event before the view
        // handles it.
        const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
        if (name == nullptr) return FALSE;
        const gtk::OwnedText lower(g_ascii_strdown(name, -1));
        const KeyPress press{lower.get(), (event->state & GDK_CONTROL_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0,
                             (event->state & GDK_MOD1_MASK) != 0};
        return blocks_key(press) ? TRUE : FALSE;
    }

    // Whether the drag came from another program (or from a widget other than the view).
    bool from_outside(GdkDragContext* drag) const {
        // GTK gives null as the source widget for a drag from another program, which also differs
        // from the view.
        return gtk_drag_get_source_widget(drag) != GTK_WIDGET(view_);
    }

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
        if (!static_cast<MainWindow*>(data)->from_outside(drag)) return FALSE;
        // Action 0 tells the source that nothing can be dropped here, and TRUE keeps the view's
        // own handler from running.
        gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
        if (!static_cast<MainWindow*>(data)->from_outside(drag)) return FALSE;
        // Ends the drag as failed and without deleting the source's data; the source would
        // otherwise be left waiting for an end.
        gtk_drag_finish(drag, FALSE, FALSE, time);
        return TRUE;
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        // Kept for start_drag(), which the page asks for later in a message. Root coordinates are
        // stored because gtk_window_begin_move_drag expects them. FALSE lets the view have the
        // press as well.
        static_cast<MainWindow*>(data)->press_ = Press{event->button, event->x_root, event->y_root, event->time};
        return FALSE;
    }

    // Ctrl with the wheel would zoom.
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
        return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // no context menu
    }

    // The view shows the page only; links to web pages, mail and telephone go to the
    // system's applications when the user followed them.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Other decisions, such as those about responses, are left to WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view uri = uri_text != nullptr ? uri_text : "";
        // Only navigation inside the view is let through. A request for a new window is refused
        // even for the page's own address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (starts_with(uri, page_origin) || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (user_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
            auto* self = static_cast<MainWindow*>(data);
            GError* error = nullptr;
            if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), std::string(uri).c_str(), GDK_CURRENT_TIME, &error)) {
                g_printerr("Failed to open %s: %s\n", std::string(uri).c_str(), error->message);
                g_error_free(error);
            }
        }
        return TRUE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "ostedit");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The session asks for a view through this signal; `data` is still the MainWindow.
        g_signal_connect(session, "create-web-view", G_CALLBACK(&MainWindow::on_create_web_view), data);
    }

    // The session drives the window's own view.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<MainWindow*>(data)->view_;
    }

    // The last button press, in the form gtk_window_begin_move_drag takes it.
    struct Press {
        guint button;
        gdouble x, y;
        guint32 time;
    };

    static inline MainWindow* current_ = nullptr;  // the scheme's handler serves this window
    static inline bool scheme_registered_ = false;

    // A reference, so the application must outlive the window, as it does in run().
    const Application& application_;
    PageAssets assets_;
    SettingsStore store_;
    // Shared with WindowHost and with callbacks still waiting to answer.
    std::shared_ptr<PageChannel> channel_;
    std::string csp_;
    bool automation_;
    gtk::ObjectRef<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;  // owned by the window
    GtkWidget* window_ = nullptr;    // owned by the toolkit until destroyed
    std::optional<Press> press_;
    // The size last reported to the page.
    gint width_ = 0, height_ = 0;
};

}  // namespace

// Sets only the page directory. Where store_directory is empty, MainWindow uses a folder named
// after the application's identifier in the user's data directory.
WindowSettings installed_window_settings() {
    WindowSettings settings;
    settings.page_directory = platform::program_directory() / "page";
    return settings;
}

ost::Status GtkFramework::run(const Application& application, const AppContext& context) {
    if (context.config.windows.empty()) return ost::fail(-1, "The application has no window");
    // Unlike gtk_init, this returns false when there is no display, so the failure can be handed
    // to the caller.
    if (!gtk_init_check(nullptr, nullptr)) return ost::fail(-1, "Failed to open the display");
    auto channel = std::make_shared<PageChannel>();
    WindowHost host(channel);
    // Setup runs before there is a window, so events it emits wait in the channel's queue. If it
    // fails, no window is shown.
    if (ost::Status ready = application.setup(host); !ready) return ready;
    {
        // The inner block destroys the window before the host. Workers still running then post to
        // a closed channel, and the host's destructor joins them last.
        MainWindow window(application, context, settings_, channel);
        gtk_main();
    }
    channel->close();
    return {};
}

}  // namespace ostedit
