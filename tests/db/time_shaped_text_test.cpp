// Texts that look like times stay texts: only columns declared as times read
// back as times.
#include "db/message_record.h"
#include "db/sync_import.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

constexpr const char* kA = "alice@example.test";
// Has the form of a date and time, so a reader that judged a column's kind by its content would
// turn it into a time.
const std::string kTimeShaped = "2024-03-05 07:08:09";

class TimeShapedText : public test::StoreTest {};

TEST_P(TimeShapedText, TextColumnsKeepTheirTextAndTimeColumnsStayTimes) {
    addUser(kA);
    db::NewMessage nm;
    nm.subject = kTimeShaped;
    nm.fromName = kTimeShaped;
    // 07:00:00, not the 07:08:09 of kTimeShaped, so neither value can pass for the other in the
    // checks below.
    nm.date = sql::Time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7});
    auto id = db::insertMessage(db(), kA, nm);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(db::insertMessageFlags(db(), kA, *id, db::ServerFlags{}));
    mustExec("INSERT INTO notes (email, title) VALUES (?, ?)", {kA, kTimeShaped});
    mustExec("INSERT INTO contacts (email, contact_email, contact_name) VALUES (?, ?, ?)",
             {kA, "carol@example.test", kTimeShaped});

    auto m = db::getMessage(db(), kA, *id);
    // A result around an optional: m is false when the read failed, *m is empty when no row
    // matched. Both are ruled out before the message is used.
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->subject, kTimeShaped);
    EXPECT_EQ((*m)->fromName, kTimeShaped);
    ASSERT_TRUE((*m)->date);
    EXPECT_EQ(*(*m)->date, *nm.date);

    const std::pair<const char*, const char*> texts[] = {
        {"SELECT subject FROM messages", "subject"},
        {"SELECT title FROM notes", "note title"},
        {"SELECT contact_name FROM contacts", "contact name"},
    };
    // Asking for sql::Value leaves the kind to the reader. Asking for a string here could hide a
    // column that came back as a time.
    for (auto [statement, what] : texts) {
        auto cell = db().scalar<sql::Value>(statement);
        ASSERT_TRUE(cell && *cell) << what;
        ASSERT_TRUE((*cell)->holds<std::string>()) << what << " read back as another kind";
        EXPECT_EQ((*cell)->get<std::string>(), kTimeShaped) << what;
    }
    auto date = db().scalar<sql::Time>("SELECT date FROM messages");
    ASSERT_TRUE(date && *date);
    EXPECT_EQ(**date, *nm.date);
}

QM_ON_BOTH_ENGINES(TimeShapedText);

}  // namespace
