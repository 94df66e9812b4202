// The native form's factory, built only with WebKitGTK.
#pragma once

#include "platform/webview/host.h"

namespace quillmar::webview {

Result<std::unique_ptr<Application>> createNative(AppOptions options);

}  // namespace quillmar::webview
