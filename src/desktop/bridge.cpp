/*
 * Passes hub events to the desktop pages and raises a notification for new unread mail. An event's
 * address and payload become one JSON text, emitted under a name built from the event type; a
 * "new_message" payload first goes through the spam, read and user-setting checks that decide on a
 * notification. The two pointers that attach publishes are atomics, since events can arrive on
 * other threads than the one attaching. While no application is attached, an event is dropped
 * before any work is done.
 */
#include "desktop/bridge.h"

#include "db/handle.h"
#include "db/user_settings.h"
#include "platform/http/request.h"
#include "platform/log.h"

#include <charconv>
#include <cmath>

namespace quillmar::desktop {
namespace {

std::string nonEmptyText(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

int64_t messageId(const nlohmann::json& data) {
    auto it = data.find("id");
    if (it == data.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        // Converting a double outside int64_t's range is undefined, so the bound sits just under
        // 2^63, about 9.22e18.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
        return int64_t(d);
    }
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        std::string_view v = s;
        // from_chars takes a minus sign but rejects a plus.
        if (v.starts_with('+')) v.remove_prefix(1);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : 0;
    }
    return 0;
}

bool isTrue(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string newMailURL(const std::string& email, int64_t id) {
    return "/mailbox/" + http::encodeQueryComponent(email) + "/inbox/" + std::to_string(id);
}

SseBridge::SseBridge(NotificationsEnabled enabled) : enabled_(std::move(enabled)) {}

void SseBridge::attach(webview::Application* app, NotifyService* notify) {
    // Stored before app_, so a thread that sees the new application also sees its notification
    // service.
    notify_.store(notify, std::memory_order_release);
    app_.store(app, std::memory_order_release);
}

void SseBridge::event(const std::string& email, const std::string& type, const nlohmann::json& data) {
    auto* app = app_.load(std::memory_order_acquire);
    if (!app) return;
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8; that event is then logged and dropped, with
        // no notification either.
        text = nlohmann::json{{"email", email}, {"data", data}}.dump();
    } catch (const std::exception& e) {
        log::line("[desktop] sse bridge marshal {}: {}", type, e.what());
        return;
    }
    if (type == "new_message") notifyNewMail(email, data);
    app->emit("qm:sse:" + type, text);
}

void SseBridge::notifyNewMail(const std::string& email, const nlohmann::json& data) {
    if (!data.is_object()) return;
    if (isTrue(data, "isSpam") || isTrue(data, "isRead")) return;
    if (enabled_) {
        auto on = enabled_(email);
        // Only a successful lookup that says false stops here.
        if (on && !*on) return;
    }
    std::string title = nonEmptyText(data, "fromName");
    if (title.empty()) title = nonEmptyText(data, "from");
    if (title.empty()) title = "New message";
    std::string body = nonEmptyText(data, "subject");
    if (body.empty()) body = "(no subject)";
    std::string url = newMailURL(email, messageId(data));
    log::line("[desktop] notify: new mail for {} from {:?} subject {:?} → toast", email, title, body);
    auto* notify = notify_.load(std::memory_order_acquire);
    if (!notify) {
        log::line("[desktop] notify: no NotifyService available");
        return;
    }
    if (auto r = notify->notifyNewMail(title, body, url); !r)
        log::line("[desktop] notify: send failed: {}", r.error().message);
}

SseBridge::NotificationsEnabled storedNotificationsSetting() {
    return [](const std::string& email) -> Result<bool> {
        // With no pool the error is returned, which notifyNewMail treats as notifications on.
        QM_TRY_ASSIGN(auto pool, db::currentPool());
        return db::getUserNotificationsEnabled(*pool, email);
    };
}

}  // namespace quillmar::desktop
