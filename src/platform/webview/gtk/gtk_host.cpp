// The native form of the host over WebKitGTK 4.1 and libnotify. Pages live on
// the custom scheme qm://app/, registered secure and CORS-enabled; every
// resource of it goes through the asset handler on a thread of its own and
// is answered on the main thread. Service calls arrive as script messages
// with reply, only from pages of that origin.
#include "platform/http/request.h"
#include "platform/log.h"
#include "platform/webview/native.h"
#include "platform/webview/notification_markup.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillmar::webview {
namespace {

constexpr const char* kScheme = "qm";
constexpr std::string_view kOrigin = "qm://app";
constexpr const char* kMessageHandler = "qmhost";
// 64 MiB, that is 64 * 1,048,576 = 67,108,864 bytes: the most of one request body that a worker
// gathers in memory for the asset handler.
constexpr std::size_t kMaxBody = 64u << 20;

bool inApp(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// A few threads that run the asset handler off the main thread.
class FetchPool {
public:
    explicit FetchPool(unsigned n) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    }
    ~FetchPool() {
        {
            // The flag changes under the mutex so that a worker which has just found nothing to
            // do, but is not yet asleep, cannot miss the wake-up and leave join waiting.
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    // The stop flag ends a worker only once the queue is empty, so jobs posted before the
    // destructor still run and join waits for them. The job is called after the lock is released:
    // otherwise the pool would run one job at a time and post would block meanwhile.
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Runs fn on the main thread: at once when already there, else queued for
// the main loop, also before it runs (g_main_context_invoke would run fn on
// the calling thread while no loop holds the context).
void onMain(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority than GTK's redraw work. At the default priority,
    // queued answers and events do not wait for the main loop to fall idle.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

class GtkApplication;

// The C++ object can outlive its GTK widgets: when the user closes the window, onDestroy clears
// window_ and view_ while shared pointers to the object remain. Methods therefore test these
// pointers before touching GTK. It must be owned by a shared_ptr, since show, focus and onFocusIn
// call shared_from_this.
class GtkHostWindow : public Window, public std::enable_shared_from_this<GtkHostWindow> {
public:
    GtkHostWindow(GtkApplication& app, const WindowOptions& options);
    ~GtkHostWindow() override;

    std::string name() const override { return name_; }
    bool visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
    void setURL(const std::string& path) override;
    void show() override;
    void focus() override;
    void close() override;

    bool alive() const { return window_ != nullptr; }
    bool active() const { return window_ && gtk_window_is_active(window_); }
    WebKitWebView* view() const { return view_; }

private:
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self);
    static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self);

    GtkApplication& app_;
    std::string name_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Holds a reference of its own, separate from the view's, and is released in the destructor
    // rather than when the widgets go.
    WebKitUserContentManager* content_ = nullptr;
};

// Keeps one libnotify object per notification id, so sending an id again changes the notification
// instead of adding another. The objects are touched on the main thread only; clicks come back
// through the action added in show and reach the registered callback through respond.
class GtkNotifications : public Notifications {
public:
    explicit GtkNotifications(std::string appName) { ready_ = notify_init(appName.c_str()); }
    ~GtkNotifications() override {
        // Gives back the references that shown_ has held since show created the objects, before
        // libnotify itself is shut down.
        for (auto& [id, n] : shown_) g_object_unref(n);
        if (ready_) notify_uninit();
    }

    Result<void> send(const NotificationOptions& options) override {
        if (!ready_) return fail("notifications unavailable");
        // Off the main thread the options are copied into the queued job and success is returned
        // before anything is shown, so a later failure appears only in the log. The same path is
        // taken on the main thread while no loop holds the context yet.
        if (!g_main_context_is_owner(g_main_context_default())) {
            // The event bridge runs on the broadcaster's thread.
            onMain([this, options] {
                if (auto r = show(options); !r) log::line("[desktop] send notification: {}", r.error().message);
            });
            return {};
        }
        return show(options);
    }
    Result<bool> requestAuthorization() override { return bool(ready_); }
    Result<bool> checkAuthorization() override { return bool(ready_); }
    void onResponse(std::function<void(const NotificationResponse&)> callback) override {
        std::lock_guard lock(mu_);
        callback_ = std::move(callback);
    }

private:
    // What a click needs to build its response. Each one belongs to the action it was registered
    // with, and libnotify frees it through the destroy callback when the action is cleared or the
    // notification goes.
    struct Clicked {
        GtkNotifications* self;
        nlohmann::json data;
    };

    Result<void> show(const NotificationOptions& o) {
        const std::string body = notificationBodyMarkup(o.body);
        NotifyNotification* n = nullptr;
        // On a repeated id the old action is cleared first, which frees its Clicked; the one added
        // further down then carries this call's data. Without that, a click could still answer
        // with the data of the earlier send.
        if (auto it = shown_.find(o.id); it != shown_.end()) {
            n = it->second;
            notify_notification_update(n, o.title.c_str(), body.c_str(), nullptr);
            notify_notification_clear_actions(n);
        } else {
            n = notify_notification_new(o.title.c_str(), body.c_str(), nullptr);
            // The map keeps the reference returned by notify_notification_new. A click is
            // delivered through this object, so it has to stay alive after show returns.
            shown_[o.id] = n;
            auto* key = new std::string(o.id);
            g_signal_connect_data(
                n, "closed", G_CALLBACK(+[](NotifyNotification*, gpointer k) {
                    (void)k;  // kept until the notification object goes
                }),
                key, [](gpointer k, GClosure*) { delete static_cast<std::string*>(k); }, GConnectFlags(0));
        }
        if (!o.threadId.empty()) notify_notification_set_category(n, o.threadId.c_str());
        // "default" is the action key that notification servers use for a click on the
        // notification itself. The handler turns it into "DEFAULT_ACTION" for the callback and
        // passes other keys on unchanged.
        notify_notification_add_action(
            n, "default", "Open",
            +[](NotifyNotification*, char* action, gpointer p) {
                auto* c = static_cast<Clicked*>(p);
                std::string a = action ? action : "";
                c->self->respond({a == "default" ? "DEFAULT_ACTION" : a, c->data, std::nullopt});
            },
            new Clicked{this, o.data}, [](gpointer p) { delete static_cast<Clicked*>(p); });
        GError* err = nullptr;
        if (!notify_notification_show(n, &err)) {
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            return fail(msg);
        }
        return {};
    }

    // The callback is copied under the lock and called without it, so it may itself call
    // onResponse without deadlocking on mu_. With none registered, the click is dropped.
    void respond(const NotificationResponse& r) {
        std::function<void(const NotificationResponse&)> cb;
        {
            std::lock_guard lock(mu_);
            cb = callback_;
        }
        if (cb) cb(r);
    }

    gboolean ready_ = false;
    std::map<std::string, NotifyNotification*> shown_;  // main thread only
    // Guards callback_ alone; shown_ relies on staying on the main thread instead.
    std::mutex mu_;
    std::function<void(const NotificationResponse&)> callback_;
};

// Ties the parts together: windows and service calls stay on the main thread, asset requests go
// out to fetches_, and their answers return through onMain. The web context holds a bare pointer
// to this object for the scheme handler.
class GtkApplication : public Application {
public:
    // options_ is declared before notifications_, so it is already filled when its name is read
    // here. Services are indexed by name; where two share a name, the later one replaces the
    // earlier, as registerService also does.
    explicit GtkApplication(AppOptions options) : options_(std::move(options)), notifications_(options_.name) {
        for (auto& s : options_.services) services_[s.name] = s;
        WebKitWebContext* ctx = webkit_web_context_get_default();
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
        webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkApplication::onScheme, this, nullptr);
    }

    // Runs before the members are destroyed. fetches_ then goes first and works off its queue, and
    // the jobs that see the flag answer 503 instead of calling the asset handler.
    ~GtkApplication() override { stopping_ = true; }

    Kind kind() const override { return Kind::Native; }
    void registerService(Service service) override {
        std::string name = service.name;
        services_[name] = std::move(service);
    }
    Notifications& notifications() override { return notifications_; }

    // windows_ shares ownership, so the window stays open even if the caller drops the returned
    // pointer. Closed windows stay in the list, which is why the loops over it test alive().
    std::shared_ptr<Window> newWindow(const WindowOptions& options) override {
        auto w = std::make_shared<GtkHostWindow>(*this, options);
        windows_.push_back(w);
        return w;
    }

    std::shared_ptr<Window> focusedWindow() override {
        for (auto& w : windows_)
            if (w->alive() && w->active()) return w;
        // Without a window manager no window reports focus: the last one
        // shown or focused stands for it.
        if (auto w = lastFocused_.lock(); w && w->visible()) return w;
        return nullptr;
    }

    // Searches from the newest window back, so when a name is used again the latest living window
    // answers to it.
    std::shared_ptr<Window> window(std::string_view name) override {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
            if ((*it)->alive() && (*it)->name() == name) return *it;
        return nullptr;
    }

    // Both strings are dumped as JSON, which makes them quoted and escaped script literals; the
    // page gets the argument as a string, not as a parsed object. Event "saved" with argument
    // {"id":1} becomes __qmHostEmit("saved", "{\"id\":1}"). Non-ASCII is written as escapes, and
    // invalid UTF-8 in the argument is replaced. Pages that do not define the hook skip the call.
    void emit(const std::string& event, const std::string& argument) override {
        std::string script =
            "window.__qmHostEmit && window.__qmHostEmit(" + nlohmann::json(event).dump(-1, ' ', true) + ", " +
            nlohmann::json(argument).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
        // The script is captured by value because the job may run after emit has returned, and
        // windows_ may only be walked on the main thread.
        onMain([this, script] {
            for (auto& w : windows_)
                if (w->alive())
                    webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
        });
    }

    // Blocks until quit is called or the window named "main" is closed. quitting_ is not cleared
    // again, so after a quit a further run returns at once.
    Result<void> run() override {
        // A quit before the loop started ends it at once.
        if (!quitting_) gtk_main();
        return {};
    }

    // Two steps cover both timings: the flag stops a loop that has not started, and the queued job
    // ends one that is running or is just about to. The level test matters because gtk_main_quit
    // may only be called inside a loop.
    void quit() override {
        quitting_ = true;
        onMain([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void focused(const std::shared_ptr<GtkHostWindow>& w) { lastFocused_ = w; }
    // Only the window named "main" ends the program; others close on their own. The level test
    // covers windows destroyed after the loop has ended, when there is nothing to quit.
    void closed(GtkHostWindow* w) {
        if (w->name() == "main" && gtk_main_level() > 0) gtk_main_quit();
    }

    // Dispatches a page's call by service and method name. The object test comes first because
    // value() throws on other JSON types; a missing name reads as null and fails the string test.
    // For example {"service":"notes","method":"open","args":[3]} runs method "open" of "notes"
    // with [3]. Missing args, or args that are not an array, become an empty array.
    Result<nlohmann::json> call(const nlohmann::json& msg) {
        if (!msg.is_object() || !msg.value("service", nlohmann::json()).is_string() ||
            !msg.value("method", nlohmann::json()).is_string())
            return fail("bad call");
        auto s = services_.find(msg["service"].get<std::string>());
        if (s == services_.end()) return fail("unknown service " + msg["service"].get<std::string>());
        auto m = s->second.methods.find(msg["method"].get<std::string>());
        if (m == s->second.methods.end()) return fail("unknown method " + msg["method"].get<std::string>());
        auto args = msg.value("args", nlohmann::json::array());
        return m->second(args.is_array() ? args : nlohmann::json::array());
    }

private:
    // A response in plain data, so a worker can fill it and hand it to the main thread. The
    // content type is kept apart from the other headers because finish has to set it in two
    // places.
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string contentType;
        std::string body;
    };

    // Must run on the main thread and once per request, as it drops the reference serve took.
    // g_bytes_new copies the body, so the answer may go away afterwards. The header object is not
    // freed here because the response takes ownership of it.
    static void finish(WebKitURISchemeRequest* request, Answer a) {
        GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, gint64(a.body.size()));
        webkit_uri_scheme_response_set_status(res, guint(a.status), nullptr);
        if (!a.contentType.empty()) webkit_uri_scheme_response_set_content_type(res, a.contentType.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Under nosniff WebKit reads the Content-Type header, which the
        // response's own type does not fill in: without it no script runs.
        if (!a.contentType.empty()) soup_message_headers_append(h, "Content-Type", a.contentType.c_str());
        for (auto& [n, v] : a.headers) soup_message_headers_append(h, n.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(res, h);
        webkit_uri_scheme_request_finish_with_response(request, res);
        g_object_unref(res);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(request);
    }

    static void onScheme(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApplication*>(self)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        // The answer usually comes after this callback has returned, so the request is kept alive
        // until finish releases it. That makes each path below responsible for reaching finish.
        g_object_ref(request);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        if (!inApp(uri.c_str())) {
            finish(request, {404, {}, "text/plain; charset=utf-8", "404 page not found\n"});
            return;
        }
        http::Request req;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "GET";
        std::string target = uri.substr(kOrigin.size());
        if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
        if (target.empty() || target[0] != '/') target.insert(0, "/");
        req.target = target;
        auto q = target.find('?');
        req.rawPath = target.substr(0, q);
        if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
        // A path that cannot be decoded is passed on in its raw form rather than refused.
        req.path = http::decodePath(req.rawPath).value_or(req.rawPath);
        // No socket stands behind a scheme request, so the handler is given the loopback address
        // as the peer.
        req.remoteAddress = "127.0.0.1";
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
            soup_message_headers_foreach(
                h, +[](const char* n, const char* v, gpointer r) { static_cast<http::Request*>(r)->headers.add(n, v); },
                &req);
        // The host's own script is answered right here on the main thread, without going through
        // the asset handler. The decoded path is compared, so a query string makes no difference.
        if (req.path == kRuntimePath) {
            finish(
                request,
                {200, {{"Cache-Control", "no-store"}}, "text/javascript; charset=utf-8", std::string(runtimeScript())});
            return;
        }
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        if (body) g_object_ref(body);
        // Reading the body and running the handler can both block, so they happen on a worker. The
        // request is moved into the job, and the lambda is mutable because the body is appended to
        // it there.
        fetches_.post([this, request, body, req = std::move(req)]() mutable {
            if (body) {
                char buf[16384];
                for (;;) {
                    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
                    // Zero is the end of the stream and a negative count an error; both end the
                    // loop. The size is tested before the append, so the body in memory never
                    // exceeds kMaxBody.
                    if (n <= 0 || req.body.size() + std::size_t(n) > kMaxBody) break;
                    req.body.append(buf, std::size_t(n));
                }
                g_object_unref(body);
            }
            req.bodySize = req.body.size();
            http::Response res;
            // Without an asset handler, or once the application is being destroyed, the page gets
            // a 503.
            if (options_.assets && !stopping_) options_.assets(req, res);
            else res.send(503, "text/plain; charset=utf-8", "Service Unavailable\n");
            Answer a;
            a.status = res.status;
            for (auto& [n, v] : res.headers.items()) {
                // The body is handed over whole with its size given to WebKit, so framing headers
                // from the handler are left out. The content type is taken out of the list because
                // finish adds that header itself and it would otherwise appear twice.
                if (http::equalsIgnoreCase(n, "Content-Length") || http::equalsIgnoreCase(n, "Transfer-Encoding"))
                    continue;
                if (http::equalsIgnoreCase(n, "Content-Type")) a.contentType = v;
                else a.headers.emplace_back(n, v);
            }
            a.body = res.body();
            // WebKit objects belong to the main thread, so the worker only passes the request
            // pointer and the finished answer back.
            onMain([request, a = std::move(a)]() mutable { finish(request, std::move(a)); });
        });
    }

    AppOptions options_;
    GtkNotifications notifications_;
    std::map<std::string, Service, std::less<>> services_;  // main thread only
    std::vector<std::shared_ptr<GtkHostWindow>> windows_;   // main thread only
    std::weak_ptr<GtkHostWindow> lastFocused_;
    // Atomic because the main thread sets it while pool workers read it.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> quitting_{false};
    FetchPool fetches_{8};  // last member: stopped first, while the rest still stands
};

GtkHostWindow::GtkHostWindow(GtkApplication& app, const WindowOptions& o) : app_(app), name_(o.name) {
    content_ = webkit_user_content_manager_new();
    // Marks the app's own pages as being inside the desktop host: only there
    // do they copy request bodies into the mirror header.
    WebKitUserScript* marker = webkit_user_script_new("if (location.protocol === 'qm:') window.__qmDesktopHost = true;",
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, marker);
    webkit_user_script_unref(marker);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
    // The signal's detail is the handler name, so only messages posted to
    // window.webkit.messageHandlers.qmhost arrive at onMessage. The page's call returns a promise,
    // which the reply settles.
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&GtkHostWindow::onMessage), this);

    // The pages are plain documents: composited, GPU-rasterised layers buy
    // them nothing, and where only software GL exists (no GPU, a virtual
    // display) they cost the first paint several hundred milliseconds.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The content manager can only be given to a view at construction, hence g_object_new with
    // properties. The view takes its own references, so the local one on the settings is dropped.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHostWindow::onPolicy), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    GdkGeometry geometry{};
    geometry.min_width = o.minWidth;
    geometry.min_height = o.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The signals carry a bare pointer to this object. It stays valid because the destructor
    // destroys the widget first, while the members still exist.
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHostWindow::onDestroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkHostWindow::onFocusIn), this);
    setURL(o.url.empty() ? "/" : o.url);
}

// If the user has already closed the window, window_ is null and only the content manager is left
// to release. Otherwise destroying the widget runs onDestroy within this call, which still uses
// app_, so the application object must be there.
GtkHostWindow::~GtkHostWindow() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (content_) g_object_unref(content_);
}

void GtkHostWindow::setURL(const std::string& path) {
    if (!view_) return;
    std::string uri = std::string(kOrigin) + (path.starts_with('/') ? path : "/" + path);
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkHostWindow::show() {
    if (!window_) return;
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    // Recorded here as well as in onFocusIn, so focusedWindow has an answer where no focus event
    // comes.
    app_.focused(shared_from_this());
}

void GtkHostWindow::focus() {
    if (!window_) return;
    gtk_window_present(window_);
    app_.focused(shared_from_this());
}

void GtkHostWindow::close() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Reached both from close() and from the user closing the window. The view is destroyed along with
// the window that contains it, so both pointers are cleared, and alive() is false by the time the
// application is told.
void GtkHostWindow::onDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkHostWindow*>(p);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->app_.closed(self);
}

gboolean GtkHostWindow::onFocusIn(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkHostWindow*>(p);
    self->app_.focused(self->shared_from_this());
    // FALSE lets GTK go on with its own handling of the focus event.
    return FALSE;
}

// Answers one script message on the main thread. The service runs inside this callback, so a slow
// method holds up the windows. Each path settles the reply before returning TRUE, which tells
// WebKit that the message was handled.
gboolean GtkHostWindow::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer p) {
    auto* self = static_cast<GtkHostWindow*>(p);
    // The bridge belongs to the app's own pages only.
    if (!self->view_ || !inApp(webkit_web_view_get_uri(self->view_))) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    // A message that is not a string is parsed as empty text. Parsing without exceptions then
    // yields a discarded value, which call refuses as "bad call", so malformed input takes the
    // same way out as an unknown shape.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto msg = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    auto r = self->app_.call(msg);
    if (!r) {
        webkit_script_message_reply_return_error_message(reply, r.error().message.c_str());
        return TRUE;
    }
    // The result goes back as JSON text in a string, which the page has to parse. Invalid UTF-8 is
    // replaced, since dump would otherwise throw inside a callback called from C.
    std::string out = r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), out.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Decides where a link may lead. Returning FALSE leaves the decision to WebKit, which is what
// happens for resource responses and for navigation within the app.
gboolean GtkHostWindow::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation in the same view is let through. A request for a new window goes on to the
    // code below even when it names an app page, and is ignored there.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (inApp(uri) || (uri && std::string_view(uri) == "about:blank")))
        return FALSE;
    // Links to other places open in the system browser; the windows stay on the app.
    std::string_view u = uri ? uri : "";
    if (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:")) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
            log::line("[desktop] open {} in the browser: {}", u, err ? err->message : "failed");
            if (err) g_error_free(err);
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

// Prepares the process for the engine and must come before the first web context is made.
// createNative therefore calls it ahead of the GtkApplication constructor, which fetches the
// default context.
Result<void> startNative() {
    // The pages paint without composited layers, and the engine's GPU
    // buffer-sharing renderer buys them nothing either: left on, its probe of
    // the GL stack as the web context is made costs over 100 ms where GL is
    // software. Read once, before the engine starts; a value the user set
    // stands.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Once started, a second call returns at once.
    if (!gtk_init_check(nullptr, nullptr)) return fail("web view: no display");
    return {};
}

Result<std::unique_ptr<Application>> createNative(AppOptions options) {
    // The error is wrapped again because the two functions return different Result types. No
    // application object is built without a display.
    if (auto started = startNative(); !started) return std::unexpected(started.error());
    return std::unique_ptr<Application>(new GtkApplication(std::move(options)));
}

}  // namespace quillmar::webview
