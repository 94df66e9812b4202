// A user's address book: contacts, contact labels and the links between them.
// Everything here acts on the owner's own records; another owner's contact or
// label is answered as not found.
#pragma once

#include "db/contacts.h"
#include "models/contact.h"
#include "platform/result.h"
#include "services/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::services {

// A contact's fields as a request gives them; a field left out is none, and
// an update keeps the stored value of such a field.
struct ContactInput {
    std::optional<std::string> contactEmail;
    std::optional<std::string> name;
    std::optional<std::string> company;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
};

inline constexpr int kContactsPageSize = 50;
inline constexpr std::string_view kDefaultContactLabelColor = "#6366f1";

// The slug of a label name: trimmed, lower-cased, "a"-"z" and "0"-"9" kept,
// blank and "_" as "-", everything else dropped; "label" when nothing is left.
std::string contactSlugify(std::string_view name);

class ContactsService {
public:
    explicit ContactsService(Context ctx) : ctx_(ctx) {}

    // One page of 50 (pages below 1 are the first) of the contacts matching
    // the search, only those carrying the label of `labelSlug` when given.
    Result<db::ContactPage> list(const std::string& owner, const std::string& search, const std::string& labelSlug,
                                 int page);
    // The owner's labels by name, with their contact counts.
    Result<std::vector<models::ContactLabel>> labels(const std::string& owner);
    Result<models::Contact> get(const std::string& owner, int64_t contactID);

    // The address is required and must be one addr-spec.
    Result<int64_t> create(const std::string& owner, const ContactInput& input);
    Result<void> update(const std::string& owner, int64_t contactID, const ContactInput& input);
    Result<void> remove(const std::string& owner, int64_t contactID);

    // An empty colour is the default one; names of the same slug collide.
    Result<int64_t> createLabel(const std::string& owner, const std::string& name, const std::string& color);
    Result<void> deleteLabel(const std::string& owner, int64_t labelID);
    Result<void> addLabel(const std::string& owner, int64_t contactID, int64_t labelID);
    Result<void> removeLabel(const std::string& owner, int64_t contactID, int64_t labelID);

private:
    Context ctx_;
};

}  // namespace quillmar::services
