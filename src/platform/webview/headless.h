// The headless form of the host: no window system. It records windows, native
// events and notifications, and serves the asset handler, the runtime script
// and the service calls on a loopback port, so the desktop program can be
// driven by tests and by a browser.
#pragma once

#include "platform/http/server.h"
#include "platform/webview/host.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillmar::webview {

struct RecordedWindow {
    WindowOptions options;
    std::string url;
    bool visible = false;
    int created = 0;  // how many times a window of this name was made
};

class HeadlessApplication : public Application {
public:
    explicit HeadlessApplication(AppOptions options);
    ~HeadlessApplication() override;

    Kind kind() const override { return Kind::Headless; }
    void registerService(Service service) override;
    Notifications& notifications() override { return notifications_; }
    std::shared_ptr<Window> newWindow(const WindowOptions& options) override;
    std::shared_ptr<Window> focusedWindow() override;
    std::shared_ptr<Window> window(std::string_view name) override;
    void emit(const std::string& event, const std::string& argument) override;
    Result<void> run() override;
    void quit() override;

    // Starts serving without blocking; run() calls it. The bound port.
    Result<std::uint16_t> listen();
    std::uint16_t port() const;

    // What the pages would have seen: the latest kKept events and
    // notifications, so a long run does not grow without end.
    static constexpr std::size_t kKept = 4096;
    std::vector<std::pair<std::string, std::string>> events() const;
    std::vector<NotificationOptions> sentNotifications() const;
    std::vector<RecordedWindow> windows() const;
    nlohmann::json state() const;

    // A service call as a page makes it.
    Result<nlohmann::json> call(std::string_view service, std::string_view method, const nlohmann::json& args);
    // The user answering a notification.
    void respond(const NotificationResponse& response);

private:
    class HeadlessWindow;
    class HeadlessNotifications : public Notifications {
    public:
        explicit HeadlessNotifications(HeadlessApplication& app) : app_(app) {}
        Result<void> send(const NotificationOptions& options) override;
        Result<bool> requestAuthorization() override { return true; }
        Result<bool> checkAuthorization() override { return true; }
        void onResponse(std::function<void(const NotificationResponse&)> callback) override;

    private:
        HeadlessApplication& app_;
    };

    void serve(http::Request& req, http::Response& res);
    bool sameOrigin(const http::Request& req) const;

    AppOptions options_;
    HeadlessNotifications notifications_{*this};

    mutable std::mutex mu_;  // guards everything below
    std::map<std::string, Service, std::less<>> services_;
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
    std::string focused_;
    std::deque<std::pair<std::string, std::string>> events_;
    std::size_t eventsDropped_ = 0;  // events before events_.front(), for the pages' poll positions
    std::deque<NotificationOptions> notes_;
    std::function<void(const NotificationResponse&)> onResponse_;
    bool quit_ = false;
    std::condition_variable quitCv_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace quillmar::webview
