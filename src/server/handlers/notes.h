// The notes page and its routes: notes with versions and shares, note labels
// and the images pasted into notes.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

// Groups the request handlers of the notes area in one object that keeps a hub handle between
// calls. Each route is a member taking the request to read and the response to fill, and returns
// nothing, so both success and failure have to reach the client through the response. The handle
// is the only state the routes share.
class NotesHandler {
public:
    explicit NotesHandler(HubRef hub) : hub_(std::move(hub)) {}

    void page(http::Request& req, http::Response& res);
    void create(http::Request& req, http::Response& res);
    void get(http::Request& req, http::Response& res);
    void update(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void versions(http::Request& req, http::Response& res);
    void restoreVersion(http::Request& req, http::Response& res);
    void shares(http::Request& req, http::Response& res);
    void setShares(http::Request& req, http::Response& res);
    void createLabel(http::Request& req, http::Response& res);
    void deleteLabel(http::Request& req, http::Response& res);
    void uploadImage(http::Request& req, http::Response& res);
    void serveImage(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
