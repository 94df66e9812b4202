/*
 * Chooses the web view host at run time: a native request goes to createNative, and other kinds
 * get the headless host. Without QM_HAVE_WEBKIT the native entry points are defined here and only
 * return an error.
 */
#include "platform/webview/headless.h"
#include "platform/webview/host.h"
#include "platform/webview/native.h"

#include <cstdlib>

namespace quillmar::webview {

bool displayAvailable() {
    // A variable that is set but empty does not count.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

bool nativeBuilt() {
#ifdef QM_HAVE_WEBKIT
    return true;
#else
    return false;
#endif
}

#ifndef QM_HAVE_WEBKIT
Result<void> startNative() { return fail("web view: this program was built without WebKitGTK"); }

Result<std::unique_ptr<Application>> createNative(AppOptions) {
    return fail("web view: this program was built without WebKitGTK");
}
#endif

Result<std::unique_ptr<Application>> Application::create(AppOptions options) {
    if (options.kind == Kind::Native) return createNative(std::move(options));
    return std::unique_ptr<Application>(new HeadlessApplication(std::move(options)));
}

}  // namespace quillmar::webview
