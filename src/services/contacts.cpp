/*
 * Checks and stores contacts, contact labels and the links between them, passing the owner to each
 * database call. Input is validated before it is written, and small UTF-8 helpers measure text and
 * turn label names into slugs. Work on an existing record looks it up first in the same
 * transaction, which is how an unknown id becomes a not-found answer. Uniqueness is left to the
 * database, whose duplicate-key error is given a readable message here.
 */
#include "services/contacts.h"

#include "db/transaction.h"
#include "smtp/envelope.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace quillmar::services {
namespace {

// The widest values the columns hold on both engines (characters, and bytes
// for the notes' TEXT column).
constexpr size_t kMaxNameChars = 255;
constexpr size_t kMaxPhoneChars = 50;
constexpr size_t kMaxNotesBytes = 65535;

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so "é", stored as C3 A9,
// counts as one character.
size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The code point at `i` and its length; a broken sequence counts as one byte.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. A stray continuation byte or an impossible lead
    // falls through to 1, so callers that step by the length always move forward. `i` must be
    // inside the string.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) return {b, 1};
    if (len == 1) return {b, 1};
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. E2 84 AA
    // gives 0x2, then 0x84, then 0x212A.
    char32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {b, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

bool isSpace(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Not found reads the same for a missing id and another owner's.
Error contactNotFound() { return Error{"Contact not found", ErrorKind::NotFound}; }
Error labelNotFound() { return Error{"Label not found", ErrorKind::NotFound}; }

// Reports the first rule that fails. The empty address is tested ahead of the syntax so that it
// gets its own message. Names, company and phone are measured in code points, the notes in bytes,
// to match the limits above.
Result<void> checkFields(const db::ContactFields& f) {
    if (f.contactEmail.empty()) return fail("Email required", ErrorKind::Invalid);
    if (!smtp::checkEnvelopeAddress(f.contactEmail)) return fail("Invalid email address", ErrorKind::Invalid);
    if (codePoints(f.name) > kMaxNameChars)
        return fail(fmt::format("Name is too long (at most {} characters)", kMaxNameChars), ErrorKind::Invalid);
    if (codePoints(f.company) > kMaxNameChars)
        return fail(fmt::format("Company is too long (at most {} characters)", kMaxNameChars), ErrorKind::Invalid);
    if (codePoints(f.phone) > kMaxPhoneChars)
        return fail(fmt::format("Phone is too long (at most {} characters)", kMaxPhoneChars), ErrorKind::Invalid);
    if (f.notes.size() > kMaxNotesBytes) return fail("Notes are too long (at most 64 KiB)", ErrorKind::Invalid);
    return {};
}

// Accepts "#" with three or six hex digits. The length test comes first, so c[0] exists; the cast
// is needed because isxdigit is undefined for negative char values.
bool hexColor(std::string_view c) {
    if (c.size() != 4 && c.size() != 7) return false;
    if (c[0] != '#') return false;
    for (char ch : c.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

// Replaces only the text of a duplicate-key error and keeps its kind and code; other errors pass
// through unchanged.
Error duplicateOr(Error e, std::string_view message) {
    if (e.is(ErrorKind::DuplicateKey)) return Error{std::string(message), ErrorKind::DuplicateKey, e.code};
    return e;
}

// A given empty string overwrites the stored value, which is how a request clears a field; only an
// absent one leaves it alone.
void overlay(std::string& field, const std::optional<std::string>& given) {
    if (given) field = *given;
}

}  // namespace

// Works in three passes over code points: skip leading white space, find where the trailing white
// space starts, then map what lies between. " My Team_1 " becomes "my-team-1" and "Café" becomes
// "caf". Runs are not merged, so two blanks inside a name give two dashes, while an inner tab is
// dropped.
std::string contactSlugify(std::string_view name) {
    size_t begin = 0, end = name.size();
    while (begin < end) {
        auto [cp, len] = decodeAt(name, begin);
        if (!isSpace(cp)) break;
        begin += len;
    }
    // Trailing white space: walk forward, remembering where the last non-space ended.
    size_t lastEnd = begin;
    for (size_t i = begin; i < end;) {
        auto [cp, len] = decodeAt(name, i);
        i += len;
        if (!isSpace(cp)) lastEnd = i;
    }
    end = lastEnd;

    std::string slug;
    for (size_t i = begin; i < end;) {
        auto [cp, len] = decodeAt(name, i);
        i += len;
        // The only letters outside ASCII whose lower case is an ASCII letter.
        if (cp == 0x212A) cp = 'k';  // KELVIN SIGN
        if (cp == 0x0130) cp = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
        if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) slug += static_cast<char>(cp);
        else if (cp == ' ' || cp == '_') slug += '-';
    }
    // A name with no usable character, such as one wholly in Greek letters, ends up as "label", so
    // two such names share a slug.
    return slug.empty() ? "label" : slug;
}

Result<db::ContactPage> ContactsService::list(const std::string& owner, const std::string& search,
                                              const std::string& labelSlug, int page) {
    return db::getContacts(ctx_.db, owner, search, page < 1 ? 1 : page, kContactsPageSize, labelSlug);
}

Result<std::vector<models::ContactLabel>> ContactsService::labels(const std::string& owner) {
    return db::getContactLabels(ctx_.db, owner);
}

Result<models::Contact> ContactsService::get(const std::string& owner, int64_t contactID) {
    auto found = db::getContact(ctx_.db, owner, contactID);
    if (!found) return std::unexpected(found.error());
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether a row was found.
    if (!*found) return std::unexpected(contactNotFound());
    return std::move(**found);
}

Result<int64_t> ContactsService::create(const std::string& owner, const ContactInput& in) {
    // An absent field is stored as an empty string, so a missing address fails in checkFields with
    // "Email required".
    db::ContactFields f{in.contactEmail.value_or(""), in.name.value_or(""), in.company.value_or(""),
                        in.phone.value_or(""), in.notes.value_or("")};
    QM_TRY(checkFields(f));
    auto id = db::createContact(ctx_.db, owner, f);
    if (!id) return std::unexpected(duplicateOr(id.error(), "Contact already exists"));
    return *id;
}

Result<void> ContactsService::update(const std::string& owner, int64_t contactID, const ContactInput& in) {
    return db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        auto found = db::getContact(q, owner, contactID);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(contactNotFound());
        const auto& c = **found;
        // Starts from the stored row and lays the given fields over it. The merged record is then
        // checked as a whole, so a stored value that breaks a rule stops an update that did not
        // touch it.
        db::ContactFields f{c.contactEmail, c.contactName, c.company, c.phone, c.notes};
        overlay(f.contactEmail, in.contactEmail);
        overlay(f.name, in.name);
        overlay(f.company, in.company);
        overlay(f.phone, in.phone);
        overlay(f.notes, in.notes);
        QM_TRY(checkFields(f));
        auto r = db::updateContact(q, owner, contactID, f);
        if (!r) return std::unexpected(duplicateOr(r.error(), "Contact already exists"));
        return {};
    });
}

Result<void> ContactsService::remove(const std::string& owner, int64_t contactID) {
    return db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        // The lookup decides the not-found answer, so it does not depend on what the delete
        // reports for a missing row.
        auto found = db::getContact(q, owner, contactID);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(contactNotFound());
        return db::deleteContact(q, owner, contactID);
    });
}

Result<int64_t> ContactsService::createLabel(const std::string& owner, const std::string& name,
                                             const std::string& color) {
    if (name.empty()) return fail("Name required", ErrorKind::Invalid);
    if (codePoints(name) > kMaxNameChars)
        return fail(fmt::format("Name is too long (at most {} characters)", kMaxNameChars), ErrorKind::Invalid);
    const std::string c = color.empty() ? std::string(kDefaultContactLabelColor) : color;
    // The colour is written into the pages' style attributes.
    if (!hexColor(c)) return fail("Invalid color", ErrorKind::Invalid);
    // The name is stored as typed, blanks included; only the slug is normalised. "Work" and " work
    // " therefore both arrive as "work".
    auto id = db::createContactLabel(ctx_.db, owner, name, contactSlugify(name), c);
    if (!id) return std::unexpected(duplicateOr(id.error(), "Label already exists"));
    return *id;
}

Result<void> ContactsService::deleteLabel(const std::string& owner, int64_t labelID) {
    return db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        auto found = db::getContactLabel(q, owner, labelID);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(labelNotFound());
        return db::deleteContactLabel(q, owner, labelID);
    });
}

namespace {

// Both must be the owner's before a link is made or removed.
Result<void> checkPair(sql::Queryable& q, const std::string& owner, int64_t contactID, int64_t labelID) {
    auto contact = db::getContact(q, owner, contactID);
    if (!contact) return std::unexpected(contact.error());
    if (!*contact) return std::unexpected(contactNotFound());
    auto label = db::getContactLabel(q, owner, labelID);
    if (!label) return std::unexpected(label.error());
    if (!*label) return std::unexpected(labelNotFound());
    return {};
}

}  // namespace

Result<void> ContactsService::addLabel(const std::string& owner, int64_t contactID, int64_t labelID) {
    return db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        QM_TRY(checkPair(q, owner, contactID, labelID));
        return db::addLabelToContact(q, owner, contactID, labelID);
    });
}

Result<void> ContactsService::removeLabel(const std::string& owner, int64_t contactID, int64_t labelID) {
    return db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        QM_TRY(checkPair(q, owner, contactID, labelID));
        return db::removeLabelFromContact(q, owner, contactID, labelID);
    });
}

}  // namespace quillmar::services
