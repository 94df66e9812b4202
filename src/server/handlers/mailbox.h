// The message lists of a mailbox: the list page inside the app shell, the
// list fragment the shell swaps in, the live list of newer messages that the
// shell polls, and the search answer as JSON.
#pragma once

#include "models/message.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "platform/tmpl/template.h"
#include "platform/tmpl/value.h"
#include "server/handlers/sync_progress.h"
#include "web/funcs_values.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

struct ShellTemplates;

inline constexpr int64_t kListPageSize = 50;

// "asc" or "desc": the `sort` parameter when given (only "asc" sorts oldest
// first), else the mailbox's stored preference, else newest first.
std::string resolveListSort(sql::Queryable& q, const http::Request& req, const std::string& email);

// A page number from its query text: anything but a positive integer is 1.
int64_t pageNumber(std::string_view text);

// One list row as the list template reads it (ID, Subject, FromName, ...,
// Labels in their JSON form); the rows of one page share their label values
// through `labels`.
tmpl::Value listItemValue(const models::MessageListItem& m, web::LabelValues* labels = nullptr);

// One row of the live list as the shell's poll reads it (id, subject,
// fromName, internalDate, isSpam, labels, ...).
nlohmann::json liveItemJson(const models::MessageListItem& m);

class MailboxHandler {
public:
    // `listTemplate` is the text that defines "mailbox_content", parsed once
    // here (a text that fails answers every fragment 500); `shell` the parsed
    // shell and content views (none: the embedded ones).
    // `progress` tells the lists of a mailbox whose full synchronisation runs
    // how far it has come (none: the lists never say).
    explicit MailboxHandler(std::string listTemplate, std::shared_ptr<const ShellTemplates> shell = nullptr,
                            SyncProgressLookup progress = {});

    // The embedded list template and shell.
    static std::shared_ptr<MailboxHandler> embedded(SyncProgressLookup progress = {});

    void mailboxView(http::Request& req, http::Response& res);
    void messageListFragment(http::Request& req, http::Response& res);
    void messagesSince(http::Request& req, http::Response& res);
    void searchAPI(http::Request& req, http::Response& res);

private:
    std::shared_ptr<const tmpl::Template> list_;
    std::string listError_;  // why the list template did not parse
    std::shared_ptr<const ShellTemplates> shell_;
    SyncProgressLookup progress_;
};

}  // namespace quillmar::handlers
