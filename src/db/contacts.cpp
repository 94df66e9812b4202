/*
 * Stores each user's contacts, contact labels and the links between them. The owner's address is
 * part of the statements, so an id that belongs to someone else finds nothing and changes nothing,
 * and the changing functions report success in that case too. Contacts and labels each have one
 * row reader that all their queries share, so a column added to one query must be added to the
 * others and to the reader.
 */
#include "db/contacts.h"

#include "db/like_pattern.h"

namespace quillmar::db {
namespace {

// The order must match scanContact, which reads by position. NULL texts become empty ones here.
constexpr const char* kContactColumns =
    "id, email, contact_email, COALESCE(contact_name, ''), COALESCE(company, ''), COALESCE(phone, ''), "
    "COALESCE(notes, ''), COALESCE(is_user, 0)";

Result<models::Contact> scanContact(const sql::Rows& rows) {
    models::Contact c;
    if (auto r = rows.scan(c.id, c.email, c.contactEmail, c.contactName, c.company, c.phone, c.notes, c.isUser); !r)
        return std::unexpected(r.error());
    return c;
}

// Expects six columns, the last being the count of contacts. Just getContactLabels computes it;
// the other label queries select a plain 0, so contactCount means nothing in their results.
Result<models::ContactLabel> scanLabel(const sql::Rows& rows) {
    models::ContactLabel l;
    if (auto r = rows.scan(l.id, l.email, l.name, l.slug, l.color, l.contactCount); !r)
        return std::unexpected(r.error());
    return l;
}

// Adds one question mark per use, and each needs its own copy of the pattern. The escape clause
// has to follow every LIKE whose pattern comes from containsPattern.
std::string like() { return std::string(" LIKE ?") + std::string(kLikeEscapeClause); }

// No address or name holds a NUL, and SQLite would read a pattern only up to
// one ("%\0%" matching everything): such a search matches nothing.
bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<ContactPage> getContacts(sql::Queryable& db, const std::string& owner, const std::string& search, int page,
                                int perPage, const std::string& labelSlug) {
    // A page of 0 or below would give a negative offset, so both values are raised to 1. There is
    // no upper limit here.
    if (page < 1) page = 1;
    if (perPage < 1) perPage = 1;
    // This text, starting at FROM, serves the count and the page alike, so the total always refers
    // to the same filter. Each condition added below must append its arguments at the same time to
    // keep them in step with the question marks.
    std::string where = " FROM contacts WHERE email = ?";
    std::vector<sql::Value> args{owner};
    if (!labelSlug.empty()) {
        where +=
            " AND id IN (SELECT m.contact_id FROM contact_label_map m JOIN contact_labels l ON l.id = m.label_id "
            "WHERE l.email = ? AND l.slug = ?)";
        // The owner is bound again for the label, because another user may have a label with the
        // same slug.
        args.insert(args.end(), {owner, labelSlug});
    }
    // A false condition keeps both statements valid: the total becomes 0 and the page empty, with
    // no arguments to add.
    if (hasNul(search)) {
        where += " AND 1 = 0";
    } else if (!search.empty()) {
        where += " AND (contact_email" + like() + " OR contact_name" + like() + " OR company" + like() + ")";
        std::string pattern = containsPattern(search);
        args.insert(args.end(), {pattern, pattern, pattern});
    }
    ContactPage out;
    auto total = db.scalar<int64_t>("SELECT COUNT(*)" + where, args);
    if (!total) return std::unexpected(total.error());
    out.total = total->value_or(0);

    // The limits go into a copy, as the count takes none. Page 3 with 20 per page gives LIMIT 20
    // OFFSET 40; the product is computed in 64 bits, so a large page number does not overflow an
    // int.
    auto pageArgs = args;
    pageArgs.emplace_back(int64_t{perPage});
    pageArgs.emplace_back(int64_t{page - 1} * perPage);
    auto contacts = db.collect<models::Contact>(
        std::string("SELECT ") + kContactColumns + where + " ORDER BY contact_name ASC LIMIT ? OFFSET ?", pageArgs,
        scanContact);
    if (!contacts) return std::unexpected(contacts.error());
    // The labels take one more query per contact: a page of 20 contacts costs 22 statements in
    // all.
    out.contacts = std::move(*contacts);
    // A contact whose labels cannot be read is still listed, without them.
    for (auto& c : out.contacts)
        if (auto labels = getContactLabelsForContact(db, owner, c.id)) c.labels = std::move(*labels);
    return out;
}

// An empty optional stands for an unknown id as well as for a contact of another owner.
Result<std::optional<models::Contact>> getContact(sql::Queryable& db, const std::string& owner, int64_t contactID) {
    return db.first<models::Contact>(
        std::string("SELECT ") + kContactColumns + " FROM contacts WHERE id = ? AND email = ?", {contactID, owner},
        scanContact);
}

Result<std::optional<models::ContactLabel>> getContactLabel(sql::Queryable& db, const std::string& owner,
                                                            int64_t labelID) {
    return db.first<models::ContactLabel>(
        "SELECT id, email, name, slug, COALESCE(color, '#6366f1'), 0 FROM contact_labels WHERE id = ? AND email = ?",
        {labelID, owner}, scanLabel);
}

// Matches address and name but not the company, unlike getContacts, and loads no labels.
Result<std::vector<models::Contact>> getContactAutocomplete(sql::Queryable& db, const std::string& owner,
                                                            const std::string& search, int limit) {
    if (hasNul(search)) return std::vector<models::Contact>{};
    std::string pattern = containsPattern(search);
    return db.collect<models::Contact>(std::string("SELECT ") + kContactColumns +
                                           " FROM contacts WHERE email = ? AND (contact_email" + like() +
                                           " OR contact_name" + like() + ") ORDER BY contact_name ASC LIMIT ?",
                                       std::vector<sql::Value>{owner, pattern, pattern, int64_t{limit}}, scanContact);
}

Result<std::vector<models::ContactLabel>> getContactLabels(sql::Queryable& db, const std::string& owner) {
    // Counting in a subquery keeps labels without contacts in the list with a count of 0; an inner
    // join would drop them. The fallback colour replaces NULL, not an empty text.
    return db.collect<models::ContactLabel>(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), "
        "(SELECT COUNT(*) FROM contact_label_map m WHERE m.label_id = l.id) "
        "FROM contact_labels l WHERE l.email = ? ORDER BY l.name ASC",
        {owner}, scanLabel);
}

Result<std::vector<models::ContactLabel>> getContactLabelsForContact(sql::Queryable& db, const std::string& owner,
                                                                     int64_t contactID) {
    // Both the contact and the label must belong to the owner, so a foreign contact id yields an
    // empty list and not an error.
    return db.collect<models::ContactLabel>(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), 0 "
        "FROM contact_labels l JOIN contact_label_map m ON m.label_id = l.id "
        "JOIN contacts c ON c.id = m.contact_id "
        "WHERE m.contact_id = ? AND c.email = ? AND l.email = ? ORDER BY l.name ASC",
        {contactID, owner, owner}, scanLabel);
}

Result<int64_t> createContact(sql::Queryable& db, const std::string& owner, const ContactFields& f) {
    auto r = db.exec(
        "INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES (?, ?, ?, ?, ?, ?)",
        {owner, f.contactEmail, f.name, f.company, f.phone, f.notes});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

Result<void> updateContact(sql::Queryable& db, const std::string& owner, int64_t contactID, const ContactFields& f) {
    // All five fields are overwritten, so an empty field erases the stored value; a caller
    // changing one field must pass the others as they are.
    auto r = db.exec(
        "UPDATE contacts SET contact_email = ?, contact_name = ?, company = ?, phone = ?, notes = ?, "
        "updated_at = NOW() WHERE id = ? AND email = ?",
        {f.contactEmail, f.name, f.company, f.phone, f.notes, contactID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> deleteContact(sql::Queryable& db, const std::string& owner, int64_t contactID) {
    auto r = db.exec("DELETE FROM contacts WHERE id = ? AND email = ?", {contactID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The slug is stored as given and is what getContacts filters by, so the caller has to derive it.
Result<int64_t> createContactLabel(sql::Queryable& db, const std::string& owner, const std::string& name,
                                   const std::string& slug, const std::string& color) {
    auto r = db.exec("INSERT INTO contact_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                     {owner, name, slug, color});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

Result<void> deleteContactLabel(sql::Queryable& db, const std::string& owner, int64_t labelID) {
    auto r = db.exec("DELETE FROM contact_labels WHERE id = ? AND email = ?", {labelID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> addLabelToContact(sql::Queryable& db, const std::string& owner, int64_t contactID, int64_t labelID) {
    // The join on the address yields a row only when contact and label have the same owner:
    // contact 4 of A with label 9 of B links nothing. IGNORE lets a label that is already on the
    // contact be added again without an error.
    auto r = db.exec(
        "INSERT IGNORE INTO contact_label_map (contact_id, label_id) "
        "SELECT c.id, l.id FROM contacts c JOIN contact_labels l ON l.email = c.email "
        "WHERE c.id = ? AND l.id = ? AND c.email = ?",
        {contactID, labelID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> removeLabelFromContact(sql::Queryable& db, const std::string& owner, int64_t contactID, int64_t labelID) {
    // Checking the contact's owner is enough, because addLabelToContact links a contact only to
    // labels of the same owner.
    auto r = db.exec(
        "DELETE FROM contact_label_map WHERE contact_id = ? AND label_id = ? "
        "AND contact_id IN (SELECT id FROM contacts WHERE email = ?)",
        {contactID, labelID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
