// Operations on a whole view or the whole mailbox: mark a view read, empty the
// trash, move all spam to the trash, every id of a view, the JSON-speaking
// delete, saved searches, and the self-test seed routes.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

// Whether the self-test seed routes answer: only with QM_TESTING_ROUTES=1 in
// the environment of the program.
bool testingRoutesEnabled();

class MailboxOpsHandler {
public:
    MailboxOpsHandler(HubRef hub, bool testingRoutes) : hub_(std::move(hub)), testingRoutes_(testingRoutes) {}

    void markAllRead(http::Request& req, http::Response& res);
    void emptyTrash(http::Request& req, http::Response& res);
    void moveSpamToTrash(http::Request& req, http::Response& res);
    void deleteMessageWithIMAP(http::Request& req, http::Response& res);
    void allMessageIDs(http::Request& req, http::Response& res);
    void listSavedSearches(http::Request& req, http::Response& res);
    void createSavedSearch(http::Request& req, http::Response& res);
    void deleteSavedSearch(http::Request& req, http::Response& res);
    void e2eSeedCount(http::Request& req, http::Response& res);
    void purgeE2ESeeds(http::Request& req, http::Response& res);

private:
    HubRef hub_;
    bool testingRoutes_;
};

}  // namespace quillmar::handlers
