/*
 * Stands in for a windowed host by keeping windows, events and notifications in memory and
 * answering page requests over HTTP on 127.0.0.1. Requests enter through serve(), which checks
 * their origin and then passes them to call(), respond(), state(), the event list or the asset
 * handler. One mutex, mu_, covers the recorded state and is not recursive, so a method that takes
 * it must not be called while it is held; service methods and callbacks run after it is released.
 * run() calls listen() to bind and start the server, then waits for quit().
 */
#include "platform/webview/headless.h"

#include "platform/log.h"

#include <algorithm>

namespace quillmar::webview {

// A window here is a record plus the application's focus name. Its methods lock the application's
// mutex, so application code that already holds mu_ reads rec directly instead of calling them.
class HeadlessApplication::HeadlessWindow : public Window {
public:
    HeadlessWindow(HeadlessApplication& app, std::string name) : app_(app), name_(std::move(name)) {}

    // Needs no lock because name_ does not change after construction.
    std::string name() const override { return name_; }
    bool visible() const override {
        std::lock_guard lock(app_.mu_);
        return rec.visible;
    }
    void setURL(const std::string& path) override {
        std::lock_guard lock(app_.mu_);
        rec.url = path;
    }
    void show() override {
        std::lock_guard lock(app_.mu_);
        rec.visible = true;
        app_.focused_ = name_;
    }
    void focus() override {
        std::lock_guard lock(app_.mu_);
        // A hidden window cannot take focus; show() has to come first.
        if (rec.visible) app_.focused_ = name_;
    }
    void close() override {
        bool last = false;
        {
            std::lock_guard lock(app_.mu_);
            rec.visible = false;
            // A closed window must not remain the focused one. If no other window is visible,
            // focus stays cleared.
            if (app_.focused_ == name_) app_.focused_.clear();
            for (auto& [n, w] : app_.windows_)
                if (w.get() != this && w->rec.visible) app_.focused_ = n;
            // Closing the main window ends the program, as in the native form.
            last = name_ == "main";
        }
        // quit() locks mu_ itself, so it has to wait until the block above has released it.
        if (last) app_.quit();
    }

    RecordedWindow rec;  // guarded by app_.mu_

private:
    // A plain reference does not keep the application alive, so a window handle must not be used
    // after the application is destroyed.
    HeadlessApplication& app_;
    std::string name_;
};

HeadlessApplication::HeadlessApplication(AppOptions options) : options_(std::move(options)) {
    // With two services of one name in the options, the later one wins.
    for (auto& s : options_.services) services_[s.name] = s;
}

HeadlessApplication::~HeadlessApplication() {
    // run() moves server_ out before stopping it, so it is null here after a completed run. It is
    // still set when listen() was used without run(), and its handler refers to this object.
    if (server_) server_->stop(std::chrono::seconds(2));
}

void HeadlessApplication::registerService(Service service) {
    std::lock_guard lock(mu_);
    std::string name = service.name;
    // Replaces an earlier service of that name whole; the two method maps are not merged.
    services_[name] = std::move(service);
}

std::shared_ptr<Window> HeadlessApplication::newWindow(const WindowOptions& options) {
    std::lock_guard lock(mu_);
    int created = 0;
    // The count carries over from the window being replaced: making "main" a second time gives
    // created 2, though the new record starts hidden.
    if (auto it = windows_.find(options.name); it != windows_.end()) created = it->second->rec.created;
    auto w = std::make_shared<HeadlessWindow>(*this, options.name);
    w->rec.options = options;
    w->rec.url = options.url.empty() ? "/" : options.url;
    w->rec.created = created + 1;
    // Handles to a replaced window remain usable objects, but window() and windows() now find the
    // new one.
    windows_[options.name] = w;
    return w;
}

std::shared_ptr<Window> HeadlessApplication::focusedWindow() {
    std::lock_guard lock(mu_);
    auto it = windows_.find(focused_);
    // Replacing the focused window leaves its name in focused_ while the new one is still hidden,
    // so visibility is checked as well as the name.
    if (it == windows_.end() || !it->second->rec.visible) return nullptr;
    return it->second;
}

std::shared_ptr<Window> HeadlessApplication::window(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second;
}

void HeadlessApplication::emit(const std::string& event, const std::string& argument) {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, argument);
    // Counting what is dropped keeps event positions stable. After 4097 events the deque holds
    // 4096 and eventsDropped_ is 1, so events_.front() is still position 1.
    if (events_.size() > kKept) {
        events_.pop_front();
        ++eventsDropped_;
    }
}

Result<void> HeadlessApplication::HeadlessNotifications::send(const NotificationOptions& options) {
    std::lock_guard lock(app_.mu_);
    app_.notes_.push_back(options);
    // Nobody polls notifications by position, so the dropped ones are not counted.
    if (app_.notes_.size() > kKept) app_.notes_.pop_front();
    return {};
}

void HeadlessApplication::HeadlessNotifications::onResponse(std::function<void(const NotificationResponse&)> callback) {
    std::lock_guard lock(app_.mu_);
    // One callback is held; a later registration replaces it.
    app_.onResponse_ = std::move(callback);
}

void HeadlessApplication::respond(const NotificationResponse& response) {
    std::function<void(const NotificationResponse&)> cb;
    {
        std::lock_guard lock(mu_);
        // Calls a copy outside the lock, so the callback may use the application again without
        // deadlocking. With no callback registered the response is dropped.
        cb = onResponse_;
    }
    if (cb) cb(response);
}

Result<nlohmann::json> HeadlessApplication::call(std::string_view service, std::string_view method,
                                                 const nlohmann::json& args) {
    Method m;
    {
        std::lock_guard lock(mu_);
        auto s = services_.find(service);
        if (s == services_.end()) return fail("unknown service " + std::string(service));
        auto it = s->second.methods.find(method);
        if (it == s->second.methods.end())
            return fail("unknown method " + std::string(service) + "." + std::string(method));
        // The method is copied out so that it runs unlocked: it may emit events or open windows,
        // which take mu_, and stays valid if its service is replaced meanwhile.
        m = it->second;
    }
    // Arguments that are not an array reach the method as an empty array.
    return m(args.is_array() ? args : nlohmann::json::array());
}

std::vector<std::pair<std::string, std::string>> HeadlessApplication::events() const {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
}

std::vector<NotificationOptions> HeadlessApplication::sentNotifications() const {
    std::lock_guard lock(mu_);
    return {notes_.begin(), notes_.end()};
}

std::vector<RecordedWindow> HeadlessApplication::windows() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedWindow> out;
    for (auto& [n, w] : windows_) out.push_back(w->rec);
    return out;
}

nlohmann::json HeadlessApplication::state() const {
    nlohmann::json windows = nlohmann::json::array(), events = nlohmann::json::array(), notes = nlohmann::json::array();
    // The three accessors lock mu_ themselves, so they must finish before the lock below is taken.
    for (const auto& w : this->windows())
        windows.push_back({{"name", w.options.name},
                           {"title", w.options.title},
                           {"width", w.options.width},
                           {"height", w.options.height},
                           {"minWidth", w.options.minWidth},
                           {"minHeight", w.options.minHeight},
                           {"url", w.url},
                           {"visible", w.visible},
                           {"created", w.created}});
    for (const auto& [name, arg] : this->events()) events.push_back({{"name", name}, {"argument", arg}});
    for (const auto& n : sentNotifications())
        notes.push_back(
            {{"id", n.id}, {"title", n.title}, {"body", n.body}, {"threadId", n.threadId}, {"data", n.data}});
    std::lock_guard lock(mu_);
    return {{"windows", windows}, {"events", events}, {"notifications", notes}, {"focused", focused_}};
}

std::uint16_t HeadlessApplication::port() const {
    std::lock_guard lock(mu_);
    return port_;
}

bool HeadlessApplication::sameOrigin(const http::Request& req) const {
    // port() takes mu_, so this check must run without it.
    const std::string p = std::to_string(port());
    std::string_view host = req.header("Host");
    // The port is part of the match: on port 4000, "localhost:4000" passes and plain "localhost"
    // is refused.
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;  // DNS rebinding
    // Another site's page must not ride on the session this port adds.
    std::string_view origin = req.header("Origin");
    if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    std::string_view site = req.header("Sec-Fetch-Site");
    // Clients other than browsers may not send this header, so its absence is accepted. Browsers
    // send "none" when the user opens the address directly; "same-site" and "cross-site" are
    // refused.
    return site.empty() || site == "same-origin" || site == "none";
}

void HeadlessApplication::serve(http::Request& req, http::Response& res) {
    // Comes before all routes, so the assets are covered by it too.
    if (!req.fromLoopback() || !sameOrigin(req)) {
        res.send(403, "text/plain; charset=utf-8", "Forbidden\n");
        return;
    }
    if (req.path == kRuntimePath) {
        res.setHeader("Cache-Control", "no-store");
        res.send(200, "text/javascript; charset=utf-8", runtimeScript());
        return;
    }
    if (req.path == "/qm-host/call" && req.method == "POST") {
        auto body = req.bodyText();
        // Parsing with exceptions off yields a discarded value for malformed JSON. That is not an
        // object, and neither is the null used for an unreadable body, so both end in the 400
        // below.
        auto doc = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
        if (!doc.is_object() || !doc.value("service", nlohmann::json()).is_string() ||
            !doc.value("method", nlohmann::json()).is_string()) {
            res.send(400, "application/json", R"({"error":"bad call"})");
            return;
        }
        auto r = call(doc["service"].get<std::string>(), doc["method"].get<std::string>(),
                      doc.value("args", nlohmann::json::array()));
        // The runtime script relies on this shape: a failed status rejects the page's promise with
        // "error", a good one resolves it with "result".
        if (!r) res.send(500, "application/json", nlohmann::json{{"error", r.error().message}}.dump());
        else res.send(200, "application/json", nlohmann::json{{"result", *r}}.dump());
        return;
    }
    if (req.path == "/qm-host/events" && req.method == "GET") {
        // Pages poll from the count they were given first, so they see only
        // events after their load.
        long long after = -1;
        try {
            // A missing or non-numeric position throws and leaves -1, which returns the current
            // count and no events.
            after = std::stoll(req.query("after"));
        } catch (...) {}
        nlohmann::json list = nlohmann::json::array();
        std::size_t next = 0;
        {
            std::lock_guard lock(mu_);
            // Positions count from the first event ever emitted. With 1 dropped and 4096 kept,
            // next is 4097; a page asking after=0 starts at position 1, the oldest kept, and one
            // asking after=4097 gets an empty list.
            next = eventsDropped_ + events_.size();
            if (after >= 0)
                for (std::size_t i = std::max(std::size_t(after), eventsDropped_); i < next; ++i) {
                    const auto& e = events_[i - eventsDropped_];
                    list.push_back({e.first, e.second});
                }
        }
        res.send(200, "application/json", nlohmann::json{{"next", next}, {"events", list}}.dump());
        return;
    }
    if (req.path == "/qm-host/state" && req.method == "GET") {
        res.send(200, "application/json", state().dump());
        return;
    }
    if (req.path == "/qm-host/notification-response" && req.method == "POST") {
        auto body = req.bodyText();
        auto doc = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
        if (!doc.is_object()) {
            res.send(400, "application/json", R"({"error":"bad response"})");
            return;
        }
        respond({doc.value("actionId", std::string()), doc.value("userData", nlohmann::json::object()), std::nullopt});
        res.send(200, "application/json", "{}");
        return;
    }
    // A host path requested with another HTTP method matches no route above and also ends up here.
    if (options_.assets) options_.assets(req, res);
    else res.send(404, "text/plain; charset=utf-8", "404 page not found\n");
}

Result<std::uint16_t> HeadlessApplication::listen() {
    {
        std::lock_guard lock(mu_);
        // A repeated call returns the port already bound, so run() may follow an explicit
        // listen().
        if (server_) return port_;
    }
    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = options_.headlessPort;
    auto server = http::Server::listen(opts, [this](http::Request& req, http::Response& res) { serve(req, res); });
    if (!server) return failWith("headless host: ", server.error());
    std::lock_guard lock(mu_);
    server_ = std::move(*server);
    // Asks the server for the port, since a configured 0 lets one be picked. It is stored before
    // start() because sameOrigin() compares the request's headers with it.
    port_ = server_->port();
    server_->start();
    return port_;
}

Result<void> HeadlessApplication::run() {
    auto port = listen();
    if (!port) return std::unexpected(port.error());
    log::line("[desktop] headless host: serving on http://127.0.0.1:{}/", *port);
    std::unique_lock lock(mu_);
    // The flag, not the notification, ends the wait: a quit() that came before run() returns at
    // once, and spurious wakeups go back to waiting.
    quitCv_.wait(lock, [&] { return quit_; });
    // Request handlers take mu_, so the server is moved out and stopped unlocked; otherwise a
    // request in progress could block on the lock while stop() waits.
    auto server = std::move(server_);
    lock.unlock();
    if (server) server->stop(std::chrono::seconds(2));
    return {};
}

void HeadlessApplication::quit() {
    std::lock_guard lock(mu_);
    // Set under the lock so that run() cannot miss the change between testing the flag and going
    // to sleep.
    quit_ = true;
    quitCv_.notify_all();
}

}  // namespace quillmar::webview
