// The user's address book as the pages reach it: for now the address
// suggestions of the compose page.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace quillmar::handlers {

class ContactsHandler {
public:
    // Up to ten of the user's contacts whose address or name holds `q`.
    void autocomplete(http::Request& req, http::Response& res);
};

}  // namespace quillmar::handlers
