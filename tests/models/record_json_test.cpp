/*
 * Compares two ways of writing the same records as JSON: appendJson and settingsAnswer, which
 * produce text directly, and the nlohmann value written through json::compact or json::write. The
 * value is the reference, so a field added to one side alone, or written in another order, fails
 * here. The lists cover empty, single and mixed rows, with default records beside records full of
 * awkward text.
 */
#include "models/calendar.h"
#include "models/message.h"
#include "models/note.h"
#include "models/user.h"
#include "platform/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillmar::models {
namespace {

using std::chrono::seconds;

// Texts a record may hold: escapes, script-closing characters, invalid UTF-8.
const std::string kOdd = std::string("</script> & \"q\" \\ \n\t\x01 caf\xc3\xa9 \xe2\x80\xa8 bad\xff");

template <typename T>
std::string written(const std::vector<T>& list) {
    // appendJson adds to the string it is given, so starting from an empty one leaves just the
    // list's own bytes to compare.
    std::string out;
    appendJson(out, list);
    return out;
}

// The pages write these lists straight to text: the bytes must be those of
// the json value the other answers are made from.
TEST(RecordJson, NotesAsTheJsonValueWritesThem) {
    Note bare;
    bare.id = 1;
    bare.email = "a@example.test";
    Note full;
    // This is 2^53 + 1, the first whole number a double cannot hold. Passed through a double it
    // would end in 992.
    full.id = 9007199254740993;
    full.email = "owner@example.test";
    full.title = kOdd;
    full.body = "# Heading\n\n" + kOdd;
    full.labels = {{3, "owner@example.test", "Work", "work", "#6366f1", 0}, {4, "o@x", kOdd, "b-2", "", 12}};
    full.createdAt = Time{seconds{1700000000}};
    full.updatedAt = Time{seconds{1700003600}};
    full.versionCount = 5;
    full.shared = true;
    full.ownerEmail = "owner@example.test";
    full.canEdit = true;
    Note viewer = full;
    viewer.isOwner = true;
    viewer.ownerEmail.clear();
    viewer.versionCount = 0;
    // Keeps the first label, so this note has a one-element list between the empty and two-element
    // ones.
    viewer.labels.resize(1);
    // The empty list checks the bare brackets, the longer one the commas between records.
    const std::vector<std::vector<Note>> cases = {{}, {bare}, {full}, {bare, full, viewer}};
    for (const auto& notes : cases) EXPECT_EQ(written(notes), json::compact(Json(notes))) << notes.size();
}

TEST(RecordJson, EventsAsTheJsonValueWritesThem) {
    CalendarEvent plain;
    plain.id = 1;
    plain.calendarID = 2;
    plain.title = "Standup";
    plain.startAt = Time{seconds{1700000000}};
    plain.endAt = Time{seconds{1700001800}};
    CalendarEvent odd;
    // A negative id checks that the sign is written.
    odd.id = -4;
    odd.calendarID = 7;
    odd.title = kOdd;
    // Adds a carriage return, a control character that kOdd does not contain.
    odd.description = kOdd + "\r\n";
    odd.location = "<Room 1>";
    odd.isAllDay = true;
    odd.recurrenceRule = "FREQ=WEEKLY;BYDAY=MO";
    odd.createdBy = "ada@example.test";
    odd.calendarName = "Home & away";
    odd.calendarColor = "#16a34a";
    const std::vector<std::vector<CalendarEvent>> cases = {{}, {plain}, {plain, odd}};
    for (const auto& events : cases) EXPECT_EQ(written(events), json::compact(Json(events))) << events.size();
}

TEST(RecordJson, MessageListAsTheJsonValueWritesIt) {
    MessageListItem bare;
    bare.id = 1;
    MessageListItem full;
    full.id = 9007199254740993;
    full.email = "owner@example.test";
    full.messageID = "<a&b@example.test>";
    full.threadID = kOdd;
    full.subject = kOdd;
    full.fromAddress = "x@example.test";
    full.fromName = kOdd;
    // Stored lists are written as the value holds them: keys sorted, escapes.
    full.toAddress = R"([{"name":"Ann <A>","address":"ann@example.test"},{"address":"b@x","name":"B"}])";
    // The address fields hold stored JSON text. The rows cover a real list, a JSON null, an empty
    // string and text that does not parse, and both writers must agree on each.
    full.ccAddress = "null";
    full.date = Time{seconds{1700000000}};
    full.size = 123456;
    full.hasAttachments = full.isRead = full.isStarred = full.isAnswered = true;
    full.isForwarded = full.isDraft = full.isArchived = true;
    // The two labels differ in the optional value before the last: 2 here, unset in the next one.
    Label parent{3, "owner@example.test", "Work", "work", "#6366f1", true, true, 4, 2, 7};
    Label plain{4, "o@x", kOdd, "b-2", "", false, false, 0, std::nullopt, 0};
    full.labels = {parent, plain};
    // A score of 0 is a value that is present; the odd row resets it, so zero and unset are both
    // compared.
    full.spamScore = 0;
    full.isSpam = true;
    MessageListItem odd = full;
    odd.toAddress = "not json";
    odd.ccAddress = "";
    odd.internalDate = Time{seconds{1700003600}};
    odd.labels.clear();
    odd.spamScore.reset();
    odd.isSpam = false;
    const std::vector<std::vector<MessageListItem>> cases = {{}, {bare}, {full}, {bare, full, odd}};
    for (const auto& rows : cases) EXPECT_EQ(written(rows), json::compact(Json(rows))) << rows.size();
}

TEST(RecordJson, SettingsAnswerAsTheJsonValueWritesIt) {
    // The first entry keeps its defaults apart from the email, the second changes the switches and
    // the sort order, and the third carries the invalid UTF-8 byte of kOdd in its signature.
    std::vector<UserSettings> cases(3);
    cases[0].email = "a@example.test";
    cases[1].email = "b+x@example.test";
    cases[1].darkMode = cases[1].calendarNewTab = cases[1].contactsNewTab = true;
    cases[1].notificationsEnabled = false;
    cases[1].signature = "<b>Bob</b> & \"co\"\n\t\u00e9\x01";
    cases[1].sortOrder = "asc";
    cases[2].email = "c@example.test";
    cases[2].signature = kOdd;
    // The reference here is json::write on a single object, not json::compact on a list as above.
    for (const auto& s : cases) EXPECT_EQ(settingsAnswer(s), json::write(Json(s))) << s.email;
}

}  // namespace
}  // namespace quillmar::models
