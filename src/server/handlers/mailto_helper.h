// The operating-system mailto helpers, packed into a zip archive on request.
// The archive holds a fixed list of the helper's own files, never whatever
// else the folder holds.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

// The helper files, relative to their folder.
const std::vector<std::string_view>& windowsHelperFiles();
const std::vector<std::string_view>& macHelperFiles();

class MailtoHelperHandler {
public:
    // Query `os`: exactly "windows" gives the Windows helper, anything else the macOS one.
    void download(http::Request& req, http::Response& res);

private:
    void downloadWindows(http::Response& res);
    void downloadMacOS(http::Response& res);
};

// The macOS bundle's folder: QUILLMAR_MAILTO_HELPER_APP, else the default
// beside the working directory.
std::string helperAppBundle();

}  // namespace quillmar::handlers
