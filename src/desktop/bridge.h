// The event hub's tap in the desktop program: every event goes to the pages
// as the native event "qm:sse:<type>", and a new unread message that is not
// spam raises a notification when the user has notifications on. The pages
// never open the event stream: the host hands a page only complete answers.
#pragma once

#include "desktop/services.h"
#include "platform/result.h"
#include "sse/hub.h"

#include <atomic>
#include <functional>

namespace quillmar::desktop {

class SseBridge : public sse::Tap {
public:
    // Whether the address wants notifications; a failed lookup counts as on.
    using NotificationsEnabled = std::function<Result<bool>(const std::string& email)>;
    explicit SseBridge(NotificationsEnabled enabled);

    // Until this runs, events are ignored; published for concurrent readers.
    void attach(webview::Application* app, NotifyService* notify);

    void event(const std::string& email, const std::string& type, const nlohmann::json& data) override;
    void notifyNewMail(const std::string& email, const nlohmann::json& data);

private:
    NotificationsEnabled enabled_;
    std::atomic<webview::Application*> app_{nullptr};
    std::atomic<NotifyService*> notify_{nullptr};
};

// The user's setting as stored in the database current at each call.
SseBridge::NotificationsEnabled storedNotificationsSetting();

// "/mailbox/<address as a query component>/inbox/<id>".
std::string newMailURL(const std::string& email, int64_t id);

}  // namespace quillmar::desktop
