// The method and path dispatchers of the route table.
#pragma once

#include "platform/http/response.h"

#include <map>
#include <string>
#include <string_view>

namespace quillmar::app {

// Sends each listed method to its handler; `otherwise` takes every other
// method, or none answers 405 {"error":"Method not allowed"}.
http::Handler byMethod(std::map<std::string, http::Handler> methods, http::Handler otherwise = nullptr);

// The operations behind /mailbox/<account>/<label>/<id>; an unset one is a 404.
struct MailboxOperations {
    http::Handler outboxFragment, outboxPage;
    http::Handler messageDetailFragment, messageDetail;
    http::Handler messageListFragment, mailboxView;
};
http::Handler dispatchMailbox(MailboxOperations ops);

// Exact sub-paths of /calendar/ to their operations (an unset one answers
// 501 "not built yet"); anything else is the plain-text 404.
http::Handler dispatchCalendar(std::map<std::string, http::Handler> operations);

// A route that changes stored state or sends mail takes its one changing
// method alone (POST, or DELETE where the page sends that): a URL in a mail
// body (an image, a link preview) must never act, and no other method may
// fall through to the change. GET and HEAD go to `reads` when the
// route also reads its resource; every other method is 405.
http::Handler acceptChangingMethods(http::Handler change, http::Handler reads = nullptr,
                                    std::string_view changeMethod = "POST");
// Whether acceptChangingMethods lets the method through.
bool changingMethodAccepted(std::string_view method, bool reads, std::string_view changeMethod = "POST");
http::Handler refuseSafeMethods(http::Handler next);

// The answer to a signed-in user without the admin flag on an administrator
// route: a page (not under /api/) is a 303 to "/settings", the cluster status
// 403 {"error":"admin only"}, every other route 403 {"error":"Admin access
// required"}.
void refuseNonAdmin(http::Request& req, http::Response& res);
// Behind the session check: only an administrator reaches `next`.
http::Handler adminOnly(http::Handler next);

}  // namespace quillmar::app
