// A user's address book: contacts, contact labels and the links between them.
// Every statement is limited to the owner's rows: another user's id reads
// nothing and changes nothing.
#pragma once

#include "models/contact.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

struct ContactPage {
    std::vector<models::Contact> contacts;  // each with its labels
    int64_t total = 0;
};

// Contacts whose address, name or company contains the text (all when empty),
// by name, one page (pages count from 1). A label slug keeps only the contacts
// that carry the owner's label of that slug.
Result<ContactPage> getContacts(sql::Queryable& db, const std::string& owner, const std::string& search, int page,
                                int perPage, const std::string& labelSlug = {});

// One of the owner's contacts, without labels; none for another owner's id.
Result<std::optional<models::Contact>> getContact(sql::Queryable& db, const std::string& owner, int64_t contactID);

// One of the owner's labels, count 0; none for another owner's id.
Result<std::optional<models::ContactLabel>> getContactLabel(sql::Queryable& db, const std::string& owner,
                                                            int64_t labelID);

// At most `limit` contacts whose address or name contains the text, by name,
// without labels.
Result<std::vector<models::Contact>> getContactAutocomplete(sql::Queryable& db, const std::string& owner,
                                                            const std::string& search, int limit);

// The owner's labels by name, each with the number of contacts carrying it.
Result<std::vector<models::ContactLabel>> getContactLabels(sql::Queryable& db, const std::string& owner);

// The labels of one of the owner's contacts, by name, counts 0.
Result<std::vector<models::ContactLabel>> getContactLabelsForContact(sql::Queryable& db, const std::string& owner,
                                                                     int64_t contactID);

struct ContactFields {
    std::string contactEmail;
    std::string name;
    std::string company;
    std::string phone;
    std::string notes;
};

// An address the owner already has fails with the duplicate-key error.
Result<int64_t> createContact(sql::Queryable& db, const std::string& owner, const ContactFields& fields);
Result<void> updateContact(sql::Queryable& db, const std::string& owner, int64_t contactID,
                           const ContactFields& fields);
// Its label links go with it.
Result<void> deleteContact(sql::Queryable& db, const std::string& owner, int64_t contactID);

// A slug the owner already uses fails with the duplicate-key error.
Result<int64_t> createContactLabel(sql::Queryable& db, const std::string& owner, const std::string& name,
                                   const std::string& slug, const std::string& color);
Result<void> deleteContactLabel(sql::Queryable& db, const std::string& owner, int64_t labelID);

// Links only when both belong to the owner; an existing link is kept.
Result<void> addLabelToContact(sql::Queryable& db, const std::string& owner, int64_t contactID, int64_t labelID);
Result<void> removeLabelFromContact(sql::Queryable& db, const std::string& owner, int64_t contactID, int64_t labelID);

}  // namespace quillmar::db
