// The host services page scripts call by name: the compose window and the
// operating-system notifications.
#pragma once

#include "platform/webview/host.h"

#include <atomic>
#include <mutex>
#include <string>

namespace quillmar::desktop {

// In-app paths only: a leading "/", not "//" or "/\" (another host).
bool isInAppPath(std::string_view url);

webview::WindowOptions mainWindowOptions();
webview::WindowOptions composeWindowOptions();

class WindowService {
public:
    // The application is made after the service it takes; attach it once.
    void attach(webview::Application* app) { app_.store(app, std::memory_order_release); }

    // Shows the URL in the compose window, made on first use and reused while visible.
    Result<void> openCompose(const std::string& url);
    // Closes the focused window unless it is the main window.
    void closeCurrent();

    webview::Service service();

private:
    std::atomic<webview::Application*> app_{nullptr};
    std::mutex mu_;  // held for the whole of openCompose: at most one compose window
    std::shared_ptr<webview::Window> compose_;
};

class NotifyService {
public:
    // Installs the notification-click handler on the host (one per process).
    explicit NotifyService(webview::Application& app);

    Result<void> notifyNewMail(const std::string& title, const std::string& body, const std::string& url);
    bool requestAuthorization();
    bool checkAuthorization();

    webview::Service service();

private:
    void onResponse(const webview::NotificationResponse& response);
    webview::Application& app_;
};

}  // namespace quillmar::desktop
