// Our web-view host: an application with windows, services that page scripts
// call by name, native events sent to every page, operating-system
// notifications, and an asset handler through which every page resource is
// fetched. Two forms: a native window (WebKitGTK) where a display exists, and
// a headless form that records what the pages would have seen and serves the
// assets on a loopback port instead. Nothing of a window toolkit shows here.
#pragma once

#include "platform/http/response.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::webview {

// The path of the host's own runtime script; never passed to the asset handler.
inline constexpr std::string_view kRuntimePath = "/qm-host/runtime.js";

struct WindowOptions {
    std::string name;
    std::string title;
    int width = 1024;
    int height = 768;
    int minWidth = 0;
    int minHeight = 0;
    std::string url;  // an in-app path; empty: "/"
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string name() const = 0;
    virtual bool visible() const = 0;
    virtual void setURL(const std::string& path) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void close() = 0;
};

// A method's arguments are the JSON array the page passed; its answer
// resolves the page's promise, its error rejects it.
using Method = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

struct Service {
    std::string name;
    std::map<std::string, Method, std::less<>> methods;
};

struct NotificationOptions {
    std::string id;
    std::string title;
    std::string body;
    std::string threadId;
    nlohmann::json data = nlohmann::json::object();
};

// The user's answer to a notification: the action (empty or "DEFAULT_ACTION"
// for a click on the notification itself) and the notification's data.
struct NotificationResponse {
    std::string actionId;
    nlohmann::json userData;
    std::optional<Error> error;
};

class Notifications {
public:
    virtual ~Notifications() = default;
    virtual Result<void> send(const NotificationOptions& options) = 0;
    virtual Result<bool> requestAuthorization() = 0;
    virtual Result<bool> checkAuthorization() = 0;
    // Runs on the host's main thread.
    virtual void onResponse(std::function<void(const NotificationResponse&)> callback) = 0;
};

enum class Kind { Native, Headless };

struct AppOptions {
    std::string name;
    std::vector<Service> services;
    // Serves every request a page makes to the app's own origin, off the
    // main thread.
    http::Handler assets;
    Kind kind = Kind::Headless;
    std::uint16_t headlessPort = 0;  // the headless form's loopback port; 0 picks one
};

class Application {
public:
    // Fails when the native form cannot start (no toolkit built in, no display).
    static Result<std::unique_ptr<Application>> create(AppOptions options);
    virtual ~Application() = default;

    virtual Kind kind() const = 0;
    // Before run(); a later service of the same name replaces the earlier.
    virtual void registerService(Service service) = 0;
    virtual Notifications& notifications() = 0;

    // The window operations run on the main thread; page-called methods are
    // on it already, other threads are marshalled there.
    virtual std::shared_ptr<Window> newWindow(const WindowOptions& options) = 0;
    virtual std::shared_ptr<Window> focusedWindow() = 0;
    virtual std::shared_ptr<Window> window(std::string_view name) = 0;

    // One text argument to every page; callable from any thread.
    virtual void emit(const std::string& event, const std::string& argument) = 0;

    // The main loop; returns when the last window closes or quit() is called.
    virtual Result<void> run() = 0;
    // From any thread, also from a signal-waiting one.
    virtual void quit() = 0;
};

// Whether a display is available to the native form.
bool displayAvailable();
// Whether the native form is built into this program.
bool nativeBuilt();
// Starts the native form's window toolkit ahead of Application::create,
// which otherwise starts it itself. The toolkit changes the process
// environment as it starts: this goes before other threads read it. Fails
// as create does when the native form cannot start.
Result<void> startNative();

// The host's runtime script served at kRuntimePath: window.qmHost with
// call(service, method, ...args) -> promise and on(event, callback).
std::string_view runtimeScript();

}  // namespace quillmar::webview
