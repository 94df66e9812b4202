// The user's address book as the pages reach it: the contacts page and its
// label sidebar, the compose page's address suggestions, and the JSON routes
// that change contacts and contact labels.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/tmpl/template.h"
#include "server/handlers/change_events.h"

#include <memory>
#include <string>

namespace quillmar::handlers {

// The contacts list ("contacts_content") and the label sidebar
// ("contacts_sidebar_frag"), parsed once.
struct ContactsTemplates {
    tmpl::Template list{"contacts_frag"};
    tmpl::Template sidebar{"contacts_sidebar"};
};

// Parses the two from the texts of the list and sidebar templates.
Result<std::shared_ptr<const ContactsTemplates>> parseContactsTemplates(const std::string& listText,
                                                                        const std::string& sidebarText);

class ContactsHandler {
public:
    // No templates: the page and sidebar routes answer 500.
    ContactsHandler(HubRef hub, std::shared_ptr<const ContactsTemplates> templates);

    // The embedded templates; a failure to parse them is logged.
    static std::shared_ptr<ContactsHandler> embedded(HubRef hub);

    void page(http::Request& req, http::Response& res);
    void sidebarFragment(http::Request& req, http::Response& res);
    void get(http::Request& req, http::Response& res);
    // Up to ten of the user's contacts whose address or name holds `q`.
    void autocomplete(http::Request& req, http::Response& res);
    void create(http::Request& req, http::Response& res);
    void update(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void createLabel(http::Request& req, http::Response& res);
    void deleteLabel(http::Request& req, http::Response& res);
    void addLabel(http::Request& req, http::Response& res);
    void removeLabel(http::Request& req, http::Response& res);

private:
    HubRef hub_;
    std::shared_ptr<const ContactsTemplates> templates_;
};

}  // namespace quillmar::handlers
