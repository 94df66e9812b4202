/*
 * Offers the pages two services, one for the compose window and one for notifications, whose
 * methods take a JSON array of arguments and return JSON or an error. The window side keeps a
 * single compose window and reuses it while it is visible. The notification side stores a URL with
 * each notification and, when it is clicked, emits that URL to the pages and brings the main
 * window forward. The handlers capture the service objects by pointer, so these must outlive every
 * call the host makes.
 */
#include "desktop/services.h"

#include "platform/log.h"

namespace quillmar::desktop {
namespace {

// A missing argument and one that is not a string fail alike, with the method's name in front, as
// in "OpenCompose: text expected".
Result<std::string> textArg(const nlohmann::json& args, std::size_t i, std::string_view what) {
    if (!args.is_array() || args.size() <= i || !args[i].is_string())
        return fail(std::string(what) + ": text expected");
    return args[i].get<std::string>();
}

}  // namespace

bool isInAppPath(std::string_view url) {
    return url.size() >= 1 && url[0] == '/' && !(url.size() >= 2 && (url[1] == '/' || url[1] == '\\'));
}

// closeCurrent and onResponse look for the name "main", so it must change in all three places
// together.
webview::WindowOptions mainWindowOptions() { return {"main", "Quillmar — Solo Edition", 1280, 800, 960, 600, ""}; }

webview::WindowOptions composeWindowOptions() { return {"compose", "Compose — Quillmar", 1100, 750, 520, 420, ""}; }

Result<void> WindowService::openCompose(const std::string& url) {
    if (!isInAppPath(url)) return fail("OpenCompose: not an in-app path");
    auto* app = app_.load(std::memory_order_acquire);
    if (!app) return fail("OpenCompose: no application");
    // Held from the check to the show, so two pages asking at once share one window instead of
    // creating two.
    std::lock_guard lock(mu_);
    // A window that is no longer visible is let go and a new one made; a visible one is sent to
    // the new URL, replacing the page it showed.
    if (compose_ && !compose_->visible()) compose_.reset();
    if (!compose_) {
        compose_ = app->newWindow(composeWindowOptions());
        log::line("[desktop] compose window created");
    }
    compose_->setURL(url);
    compose_->show();
    return {};
}

void WindowService::closeCurrent() {
    auto* app = app_.load(std::memory_order_acquire);
    if (!app) return;
    auto w = app->focusedWindow();
    // The main window is exempt, so a page there that calls this changes nothing; neither does a
    // call with no window focused.
    if (w && w->name() != "main") w->close();
}

webview::Service WindowService::service() {
    webview::Service s{"WindowService", {}};
    s.methods["OpenCompose"] = [this](const nlohmann::json& args) -> Result<nlohmann::json> {
        auto url = textArg(args, 0, "OpenCompose");
        if (!url) return std::unexpected(url.error());
        if (auto r = openCompose(*url); !r) return std::unexpected(r.error());
        // Becomes JSON null: success with no value.
        return nullptr;
    };
    s.methods["CloseCurrent"] = [this](const nlohmann::json&) -> Result<nlohmann::json> {
        closeCurrent();
        return nullptr;
    };
    return s;
}

NotifyService::NotifyService(webview::Application& app) : app_(app) {
    // The callback uses this object, so it has to live as long as responses can arrive.
    app_.notifications().onResponse([this](const webview::NotificationResponse& r) { onResponse(r); });
}

void NotifyService::onResponse(const webview::NotificationResponse& r) {
    if (r.error) {
        log::line("[desktop] notification response error: {}", r.error->message);
        return;
    }
    // An empty id or either default id means the notification itself was clicked. Any other action
    // ends here, without a page event or a change of focus.
    if (!r.actionId.empty() && r.actionId != "DEFAULT_ACTION" &&
        r.actionId != "com.apple.UNNotificationDefaultActionIdentifier")
        return;
    if (r.userData.is_object()) {
        auto it = r.userData.find("url");
        if (it != r.userData.end() && it->is_string() && !it->get<std::string>().empty())
            app_.emit("quillmar:notification-click", it->get<std::string>());
    }
    // Runs also when the notification carried no usable URL: the click then only brings the window
    // forward.
    if (auto main = app_.window("main")) main->focus();
}

Result<void> NotifyService::notifyNewMail(const std::string& title, const std::string& body, const std::string& url) {
    webview::NotificationOptions n;
    // Built from the URL, so the same message gets the same id each time, while messages with
    // different URLs stay apart.
    n.id = "quillmar-newmail-" + url;
    n.title = title;
    n.body = body;
    n.data = {{"url", url}};
    n.threadId = "quillmar-newmail";
    if (auto r = app_.notifications().send(n); !r) {
        log::line("[desktop] send notification: {}", r.error().message);
        // Returned as well as logged, so a page that called the service learns of the failure.
        return r;
    }
    return {};
}

bool NotifyService::requestAuthorization() {
    // A failed request and a refusal both reach the page as false; only the log tells them apart.
    auto r = app_.notifications().requestAuthorization();
    if (!r) {
        log::line("[desktop] notification authorization: {}", r.error().message);
        return false;
    }
    return *r;
}

bool NotifyService::checkAuthorization() {
    auto r = app_.notifications().checkAuthorization();
    if (!r) {
        log::line("[desktop] notification authorization check: {}", r.error().message);
        return false;
    }
    return *r;
}

webview::Service NotifyService::service() {
    webview::Service s{"NotifyService", {}};
    s.methods["NotifyNewMail"] = [this](const nlohmann::json& args) -> Result<nlohmann::json> {
        auto title = textArg(args, 0, "NotifyNewMail");
        auto body = textArg(args, 1, "NotifyNewMail");
        auto url = textArg(args, 2, "NotifyNewMail");
        // One text covers all three arguments, in place of textArg's own error.
        if (!title || !body || !url) return fail("NotifyNewMail: title, body and URL expected");
        if (auto r = notifyNewMail(*title, *body, *url); !r) return std::unexpected(r.error());
        return nullptr;
    };
    s.methods["RequestAuthorization"] = [this](const nlohmann::json&) -> Result<nlohmann::json> {
        return requestAuthorization();
    };
    s.methods["CheckAuthorization"] = [this](const nlohmann::json&) -> Result<nlohmann::json> {
        return checkAuthorization();
    };
    return s;
}

}  // namespace quillmar::desktop
