/*
 * Checks the account and settings functions against a real store: rows are written through the db
 * functions or by direct SQL, then read back and compared. Direct SQL sets up what those functions
 * would not write themselves, such as NULL columns, old times and unknown sort words. Some tests
 * run several threads at once, or hold a second transaction open, to show that simultaneous first
 * sign-ins make one administrator and simultaneous first reads leave one settings row. The results
 * wrap a value or an error, often with an optional inside, so a failed query and an absent row are
 * checked apart.
 */
#include "db/users.h"
#include "db/user_settings.h"
#include "store_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;

// Cut to whole seconds, so that a time written to a row can be compared exactly when it is read
// back, whatever fraction the column keeps.
sql::Time now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// |a - b| within the tolerance, so a clock that is off by a zone shows.
void expectNear(const std::optional<sql::Time>& a, sql::Time b, std::chrono::seconds tolerance = 60s) {
    // A fatal check leaves this helper but not the calling test. It guards the dereference on the
    // next line.
    ASSERT_TRUE(a.has_value());
    // Takes the smaller from the larger, so a clock that is ahead fails like one that is behind.
    // One hour of zone error gives 3600s, far above the 60s allowed.
    auto diff = *a > b ? *a - b : b - *a;
    EXPECT_LE(diff, tolerance) << "off by " << diff.count() << "s";
}

// Fixture for the account tests.
class Users : public StoreTest {
protected:
    // Fails the test without stopping it: on an error or a missing row the caller goes on with an
    // empty User, so its later checks may fail too. The text after << is built only when the check
    // fails, so error() is not called on a good result.
    models::User mustGet(const std::string& email) {
        auto u = db::getUser(db(), email);
        EXPECT_TRUE(u) << u.error().message;
        EXPECT_TRUE(u && u->has_value()) << email << " missing";
        return u && *u ? **u : models::User{};
    }
};

TEST_P(Users, AnUnknownAddressIsAbsentNotAnError) {
    auto u = db::getUser(db(), "nobody@example.com");
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_FALSE(u->has_value());

    // An unknown address reads as 0, the same as an account that has not synced yet.
    auto uid = db::getLastSyncUID(db(), "nobody@example.com");
    ASSERT_TRUE(uid) << uid.error().message;
    EXPECT_EQ(*uid, 0);

    // The updates touch nothing and report nothing.
    EXPECT_TRUE(db::updateUserPassword(db(), "nobody@example.com", "x"));
    EXPECT_TRUE(db::toggleUserAdmin(db(), "nobody@example.com"));
    EXPECT_TRUE(db::updateUserSyncUID(db(), "nobody@example.com", 9));
    // An update written as insert-or-update would have left a row here.
    EXPECT_EQ(count("users"), 0);
}

TEST_P(Users, CreateStoresTheFourColumnsAndDefaultsTheRest) {
    ASSERT_TRUE(db::createUser(db(), "ann@example.com", "ann", "v1:secret", true));
    auto u = mustGet("ann@example.com");
    EXPECT_EQ(u.email, "ann@example.com");
    EXPECT_EQ(u.displayName, "ann");
    EXPECT_EQ(u.encryptedPassword, "v1:secret");
    EXPECT_TRUE(u.isAdmin);
    EXPECT_EQ(u.lastSyncUID, 0);
    EXPECT_FALSE(u.backfillComplete);
    // The creation time is set by the store, so it can only be compared roughly.
    expectNear(u.createdAt, now());
    expectNear(u.updatedAt, now());

    nlohmann::json j = u;
    EXPECT_FALSE(j.contains("encrypted_password"));
    EXPECT_EQ(j["email"], "ann@example.com");
    EXPECT_EQ(j["display_name"], "ann");
    EXPECT_EQ(j["is_admin"], true);
    EXPECT_EQ(j["last_sync_uid"], 0);
    EXPECT_EQ(j["backfill_complete"], false);
    EXPECT_EQ(j["created_at"], models::timeText(u.createdAt));
    // Six keys are checked by name above, and one more is allowed. Any further field that reaches
    // the JSON changes the count and has to be looked at here.
    EXPECT_EQ(j.size(), 7u);
}

TEST_P(Users, ASecondCreateOfTheSameAddressFailsAndKeepsTheFirst) {
    ASSERT_TRUE(db::createUser(db(), "ann@example.com", "ann", "first", false));
    auto again = db::createUser(db(), "ann@example.com", "other", "second", true);
    ASSERT_FALSE(again);
    // The kind of error matters, not just the failure: it lets a caller tell a taken address from
    // a broken store.
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;

    auto u = mustGet("ann@example.com");
    EXPECT_EQ(u.displayName, "ann");
    EXPECT_EQ(u.encryptedPassword, "first");
    EXPECT_FALSE(u.isAdmin);
}

TEST_P(Users, AllUsersComeOldestFirst) {
    const auto base = now() - 24h;
    struct Aged {
        const char* email;
        std::chrono::seconds age;
    };
    // Inserted as mid, new, old, which is also the alphabetical order. The expected order is old,
    // mid, new, so neither insertion order nor sorting by address can pass.
    for (auto [email, age] : {Aged{"mid@example.com", 2h}, Aged{"new@example.com", 1h}, Aged{"old@example.com", 3h}}) {
        ASSERT_TRUE(db::createUser(db(), email, "", "", false));
        // The creation time is moved back by direct SQL, because createUser takes no time.
        mustExec("UPDATE users SET created_at = ? WHERE email = ?", {base - age, email});
    }
    auto all = db::getAllUsers(db());
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].email, "old@example.com");
    EXPECT_EQ((*all)[1].email, "mid@example.com");
    EXPECT_EQ((*all)[2].email, "new@example.com");
    EXPECT_EQ((*all)[0].createdAt, base - 3h);
}

TEST_P(Users, ARowWithNullColumnsReadsAsEmpty) {
    addUser("bare@example.com");  // only the address, as older rows may be
    // Written as NULL outright, since columns merely left out of an insert may get a default
    // instead.
    mustExec("UPDATE users SET is_admin = NULL, last_sync_uid = NULL WHERE email = ?", {"bare@example.com"});
    auto u = mustGet("bare@example.com");
    EXPECT_EQ(u.displayName, "");
    EXPECT_EQ(u.encryptedPassword, "");
    EXPECT_FALSE(u.isAdmin);
    EXPECT_EQ(u.lastSyncUID, 0);

    // In SQL a comparison with NULL, or NOT NULL, gives NULL again. The raise and the toggle must
    // therefore count NULL as 0 and as false, or 4 and true would not come out.
    ASSERT_TRUE(db::updateUserSyncUID(db(), "bare@example.com", 4));
    EXPECT_EQ(db::getLastSyncUID(db(), "bare@example.com").value_or(-1), 4);
    ASSERT_TRUE(db::toggleUserAdmin(db(), "bare@example.com"));
    EXPECT_TRUE(mustGet("bare@example.com").isAdmin);
}

TEST_P(Users, TheSessionColumnsFollowTheRow) {
    auto none = db::getSessionRow(db(), "nobody@example.com");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());

    addUser("bare@example.com");
    mustExec("UPDATE users SET is_admin = NULL WHERE email = ?", {"bare@example.com"});
    // Reads the row afresh at each call. The fallback's epoch of -1 equals neither 0 nor 2, so a
    // missing row fails the epoch checks as well.
    auto session = [&] {
        auto row = db::getSessionRow(db(), "bare@example.com");
        EXPECT_TRUE(row && row->has_value());
        return row && *row ? **row : db::SessionRow{true, -1};
    };
    EXPECT_FALSE(session().isAdmin);
    EXPECT_EQ(session().sessionEpoch, 0);

    ASSERT_TRUE(db::toggleUserAdmin(db(), "bare@example.com"));
    // Two calls in a row must count as two: the epoch goes from 0 to 1 to 2, while the
    // administrator flag set just before stays.
    ASSERT_TRUE(db::endSessions(db(), "bare@example.com"));
    ASSERT_TRUE(db::endSessions(db(), "bare@example.com"));
    EXPECT_TRUE(session().isAdmin);
    EXPECT_EQ(session().sessionEpoch, 2);
}

TEST_P(Users, PasswordUpdateRefreshesTheUpdateTime) {
    ASSERT_TRUE(db::createUser(db(), "ann@example.com", "ann", "old", false));
    // Both times are moved two days back first. Fresh from createUser, updated_at would lie near
    // now even if the password update never touched it.
    const auto longAgo = now() - 48h;
    mustExec("UPDATE users SET updated_at = ?, created_at = ? WHERE email = ?", {longAgo, longAgo, "ann@example.com"});

    ASSERT_TRUE(db::updateUserPassword(db(), "ann@example.com", "new"));
    auto u = mustGet("ann@example.com");
    EXPECT_EQ(u.encryptedPassword, "new");
    expectNear(u.updatedAt, now());
    // Exact, since longAgo has no fraction: the update must leave the creation time alone.
    EXPECT_EQ(u.createdAt, longAgo);
}

TEST_P(Users, ToggleAdminTwiceRestoresTheFlag) {
    ASSERT_TRUE(db::createUser(db(), "ann@example.com", "ann", "", false));
    ASSERT_TRUE(db::toggleUserAdmin(db(), "ann@example.com"));
    EXPECT_TRUE(mustGet("ann@example.com").isAdmin);
    ASSERT_TRUE(db::toggleUserAdmin(db(), "ann@example.com"));
    EXPECT_FALSE(mustGet("ann@example.com").isAdmin);
}

TEST_P(Users, SyncUIDOnlyRises) {
    ASSERT_TRUE(db::createUser(db(), "ann@example.com", "ann", "", false));
    ASSERT_TRUE(db::createUser(db(), "bob@example.com", "bob", "", false));
    // Above 4,294,967,295, the largest unsigned 32-bit value, so a column or a conversion of that
    // width would cut it.
    const int64_t beyond32Bits = 5'000'000'000;
    struct Step {
        int64_t given, stored;
    };
    // The steps share one row. After 100, the lower 40 leaves 100 and a repeated 100 changes
    // nothing; then the large value is stored, and 0 does not reset it.
    for (auto [given, stored] :
         {Step{100, 100}, Step{40, 100}, Step{100, 100}, Step{beyond32Bits, beyond32Bits}, Step{0, beyond32Bits}}) {
        ASSERT_TRUE(db::updateUserSyncUID(db(), "ann@example.com", given));
        auto uid = db::getLastSyncUID(db(), "ann@example.com");
        ASSERT_TRUE(uid) << uid.error().message;
        EXPECT_EQ(*uid, stored) << "after " << given;
    }
    // The other account shows that the updates are limited to the address given.
    EXPECT_EQ(db::getLastSyncUID(db(), "bob@example.com").value_or(-1), 0);
}

TEST_P(Users, OnlyTheFirstUserBecomesAdministrator) {
    auto first = db::createUserAdminIfFirst(db(), "ann@example.com", "ann", "p1");
    ASSERT_TRUE(first) << first.error().message;
    // The returned flag says whether this call made an administrator; the rows read below must
    // agree with it.
    EXPECT_TRUE(*first);
    auto second = db::createUserAdminIfFirst(db(), "bob@example.com", "bob", "p2");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second);

    EXPECT_TRUE(mustGet("ann@example.com").isAdmin);
    auto bob = mustGet("bob@example.com");
    EXPECT_FALSE(bob.isAdmin);
    EXPECT_EQ(bob.displayName, "bob");
    EXPECT_EQ(bob.encryptedPassword, "p2");

    // With users present, a taken address is still a duplicate key error and not a quiet false.
    auto again = db::createUserAdminIfFirst(db(), "bob@example.com", "bob", "p3");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;
}

TEST_P(Users, TwoSimultaneousFirstSignInsMakeOneAdministrator) {
    // Whether the two calls really overlap depends on timing, so the race is run many times.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // The rule looks at whether there is any user, so each round must start from an empty
        // table.
        mustExec("DELETE FROM users");
        // Counts both threads: neither signs in before the other has arrived, which brings the two
        // calls as close together as possible.
        std::latch start(2);
        Result<bool> results[2];
        auto signIn = [&](int i) {
            start.arrive_and_wait();
            // Each thread writes its own element, so the array needs no lock.
            results[i] = db::createUserAdminIfFirst(db(), "user" + std::to_string(i) + "@example.com", "u", "p");
        };
        std::jthread a(signIn, 0), b(signIn, 1);
        // Joined by hand, because a jthread would otherwise join at the end of the round, after
        // the results are read.
        a.join();
        b.join();

        ASSERT_TRUE(results[0]) << "round " << round << ": " << results[0].error().message;
        ASSERT_TRUE(results[1]) << "round " << round << ": " << results[1].error().message;
        // One true and one false. Equal answers would mean two administrators or none.
        EXPECT_NE(*results[0], *results[1]) << "round " << round;
        EXPECT_EQ(count("users"), 2);
        EXPECT_EQ(count("users", "is_admin = ?", {true}), 1) << "round " << round;
    }
}

TEST_P(Users, AFirstSignInBesideAnotherUnfinishedOneEndsAsPlainUser) {
    for (int round = 0; round < 3; ++round) {
        mustExec("DELETE FROM users");
        // Another first sign-in, caught between its check and its commit. Its
        // extra rows make it the heavier transaction, so when the two deadlock
        // on MariaDB the server rolls back ours, which must then try again.
        auto other = db().begin();
        ASSERT_TRUE(other) << other.error().message;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(
                other->exec("INSERT INTO passkey_challenges (email, challenge, challenge_type) VALUES (?, ?, ?)",
                            {"x@example.com", "c", "registration"}));
        // On MariaDB a locking read that finds no row still locks the gap against inserts by
        // others. Two transactions can hold such a lock together, and then each one's insert waits
        // for the other.
        auto seen = other->scalar<int64_t>("SELECT 1 FROM users LIMIT 1 FOR UPDATE");
        // The read must succeed and find nothing, so that this transaction too takes itself for
        // the first sign-in.
        ASSERT_TRUE(seen && !*seen);

        Result<bool> ours;
        // Started after the other transaction has done its check, so that it meets an unfinished
        // sign-in.
        std::jthread signIn([&] { ours = db::createUserAdminIfFirst(db(), "late@example.com", "late", "p"); });
        // On MariaDB ours waits for the other's lock: at its insert for the
        // other's gap lock, so that the other's insert below closes the cycle,
        // or, while the rows deleted above are not purged yet, at its read of
        // them. SQLite's sign-in waits for the write lock wherever it is;
        // every order ends the same.
        if (!sqlite()) {
            ASSERT_TRUE(eventually([&] {
                // INFO holds the text of the statement a connection is running. The two patterns
                // repeat the SQL of the sign-in, so a change of its wording there must be made
                // here too. This query begins with SELECT COUNT and does not match itself.
                auto waiting = db().scalar<int64_t>(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                    "(INFO LIKE 'INSERT INTO users %' OR INFO = 'SELECT 1 FROM users LIMIT 1 FOR UPDATE')");
                // A failed or empty answer counts as not waiting yet, and the poll goes on.
                return waiting && waiting->value_or(0) > 0;
            })) << "round "
                << round << ": the sign-in never waited";
        }
        // This insert must go through. If the server chose this transaction as the deadlock's
        // victim, the test would stop here.
        auto ins = other->exec("INSERT INTO users (email, is_admin) VALUES (?, ?)", {"early@example.com", true});
        ASSERT_TRUE(ins) << ins.error().message;
        ASSERT_TRUE(other->commit());
        // The thread writes ours, so it must have ended before ours is read. It can end only once
        // the commit above has let go of the locks.
        signIn.join();

        ASSERT_TRUE(ours) << "round " << round << ": " << ours.error().message;
        EXPECT_FALSE(*ours) << "round " << round;
        EXPECT_EQ(count("users", "is_admin = ?", {true}), 1);
        EXPECT_EQ(count("users"), 2);
    }
}

TEST_P(Users, ExpiredChallengesGoAfterFiveMinutes) {
    const auto t = now();
    struct Aged {
        const char* challenge;
        std::chrono::seconds age;
    };
    // Four and six minutes lie on either side of the limit, with room for a slow run.
    for (auto [challenge, age] : {Aged{"fresh", 4min}, Aged{"stale", 6min}, Aged{"old", 24h}})
        mustExec("INSERT INTO passkey_challenges (email, challenge, challenge_type, created_at) VALUES (?, ?, ?, ?)",
                 {"ann@example.com", challenge, "authentication", t - age});
    // Leaves created_at to the column's default. It must be written in the same clock the cleanup
    // reads, or a zone's offset would make this row look hours old.
    mustExec("INSERT INTO passkey_challenges (email, challenge, challenge_type) VALUES (?, ?, ?)",
             {"ann@example.com", "now", "registration"});

    ASSERT_TRUE(db::cleanExpiredChallenges(db()));
    // Sorted, so the two rows can be checked by position.
    auto left = db().select<std::string>("SELECT challenge FROM passkey_challenges ORDER BY challenge");
    ASSERT_TRUE(left) << left.error().message;
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ(std::get<0>((*left)[0]), "fresh");
    EXPECT_EQ(std::get<0>((*left)[1]), "now");
}

// A TEST_P body runs only for a suite that has been instantiated, so the fixture is named here.
QM_ON_BOTH_ENGINES(Users);

// Fixture for the settings tests, with one account in place but no settings row yet.
class Settings : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal check in the base SetUp returns from that function alone. Without this line the
        // setup would go on with a store that may not be open.
        if (HasFatalFailure()) return;
        addUser("ann@example.com");
    }

    // A failed read is reported and gives default-constructed settings, so the test goes on.
    models::UserSettings mustRead(const std::string& email = "ann@example.com") {
        auto s = db::getUserSettings(db(), email);
        EXPECT_TRUE(s) << s.error().message;
        return s.value_or(models::UserSettings{});
    }

    // What an account without saved settings must read as, whether its row was just made or
    // already there.
    void expectDefaults(const models::UserSettings& s) {
        EXPECT_EQ(s.email, "ann@example.com");
        EXPECT_TRUE(s.darkMode);
        EXPECT_EQ(s.signature, "");
        EXPECT_FALSE(s.calendarNewTab);
        EXPECT_FALSE(s.contactsNewTab);
        EXPECT_TRUE(s.notificationsEnabled);
        EXPECT_EQ(s.sortOrder, "desc");
    }
};

TEST_P(Settings, TheFirstReadCreatesTheDefaultRow) {
    expectDefaults(mustRead());
    // The new row keeps signature and notifications as NULL. The empty text and the true that
    // expectDefaults sees are therefore supplied on reading.
    EXPECT_EQ(count("user_settings",
                    "email = ? AND dark_mode = ? AND signature IS NULL AND "
                    "notifications_enabled IS NULL AND sort_order = 'desc'",
                    {"ann@example.com", true}),
              1);
    expectDefaults(mustRead());  // now read back from the row

    nlohmann::json j = mustRead();
    // Compares the whole object, so an extra key fails as well as a wrong value.
    EXPECT_EQ(j, (nlohmann::json{{"email", "ann@example.com"},
                                 {"dark_mode", true},
                                 {"signature", ""},
                                 {"calendar_new_tab", false},
                                 {"contacts_new_tab", false},
                                 {"notifications_enabled", true},
                                 {"sort_order", "desc"}}));
}

TEST_P(Settings, SimultaneousFirstReadsLeaveOneRow) {
    constexpr int kReaders = 4;
    std::latch start(kReaders);
    // Given its full size before the threads start, so that each writes its own element and
    // nothing is moved meanwhile.
    std::vector<Result<models::UserSettings>> results(kReaders);
    {
        // Leaving this block joins the readers, so all the results are written before the loop
        // below looks at them.
        std::vector<std::jthread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = db::getUserSettings(db(), "ann@example.com");
            });
    }
    for (auto& r : results) {
        // A reader that loses the race to insert must still get the settings, not the duplicate
        // key error.
        ASSERT_TRUE(r) << r.error().message;
        expectDefaults(*r);
    }
    EXPECT_EQ(count("user_settings"), 1);
}

TEST_P(Settings, AnAddressWithoutAccountGetsNoSettings) {
    auto s = db::getUserSettings(db(), "ghost@example.com");
    // An error rather than defaults, and no row is left behind for an address without an account.
    EXPECT_FALSE(s);
    EXPECT_EQ(count("user_settings"), 0);
}

TEST_P(Settings, SavingReplacesEverySetting) {
    // Creates the row first, so the save below has a row to replace.
    mustRead();
    // Each value is the opposite of its default, so a setting the save forgot would show.
    ASSERT_TRUE(db::updateUserSettingsNotifying(db(), "ann@example.com", false, "-- Ann", true, true, false, "asc"));
    auto s = mustRead();
    EXPECT_FALSE(s.darkMode);
    EXPECT_EQ(s.signature, "-- Ann");
    EXPECT_TRUE(s.calendarNewTab);
    EXPECT_TRUE(s.contactsNewTab);
    EXPECT_FALSE(s.notificationsEnabled);
    EXPECT_EQ(s.sortOrder, "asc");
    EXPECT_EQ(count("user_settings", "notifications_enabled = ?", {false}), 1);

    // Saving back the other way shows that false, true and the empty text are stored too, and not
    // taken for "leave as it was".
    ASSERT_TRUE(db::updateUserSettingsNotifying(db(), "ann@example.com", true, "", false, false, true, "desc"));
    s = mustRead();
    EXPECT_TRUE(s.darkMode);
    EXPECT_EQ(s.signature, "");
    EXPECT_FALSE(s.calendarNewTab);
    EXPECT_TRUE(s.notificationsEnabled);
    EXPECT_EQ(s.sortOrder, "desc");
    EXPECT_EQ(count("user_settings"), 1);
}

TEST_P(Settings, SavingWithoutARowInsertsIt) {
    // Nothing has read the settings before, so there is no row yet and the save has to make one.
    ASSERT_TRUE(db::updateUserSettingsFull(db(), "ann@example.com", false, "sig", false, true, false, "asc"));
    auto s = mustRead();
    EXPECT_FALSE(s.darkMode);
    EXPECT_EQ(s.signature, "sig");
    EXPECT_TRUE(s.contactsNewTab);
    EXPECT_FALSE(s.notificationsEnabled);
    EXPECT_EQ(s.sortOrder, "asc");
}

TEST_P(Settings, TheSortWordIsAscOnlyWhenExactlyAsc) {
    struct Case {
        const char* given;
        const char* normal;
    };
    // Other capitals, a leading space, the empty word and unknown words all fall back to desc.
    for (auto [given, normal] : {Case{"asc", "asc"}, Case{"ASC", "desc"}, Case{"Asc", "desc"}, Case{"", "desc"},
                                 Case{"desc", "desc"}, Case{" asc", "desc"}, Case{"oldest", "desc"}}) {
        EXPECT_EQ(db::normalizeSort(given), normal) << given;
        ASSERT_TRUE(db::updateUserSettingsFull(db(), "ann@example.com", true, "", false, false, true, given));
        // Looks at the stored column itself, since reading through getUserSettings would normalize
        // the word again.
        EXPECT_EQ(count("user_settings", "sort_order = ?", {normal}), 1) << "stored for " << given;
        // A word that bypassed the save still reads as one of the two.
        mustExec("UPDATE user_settings SET sort_order = ?", {given});
        EXPECT_EQ(mustRead().sortOrder, normal) << "read for " << given;
    }
}

TEST_P(Settings, NotificationsFollowTheRowAndFailOpen) {
    mustRead();
    auto on = db::getUserNotificationsEnabled(db(), "ann@example.com");
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_TRUE(*on);

    mustExec("UPDATE user_settings SET notifications_enabled = ?", {false});
    auto off = db::getUserNotificationsEnabled(db(), "ann@example.com");
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_FALSE(*off);

    // Makes the next read fail for certain.
    mustExec("DROP TABLE user_settings");
    auto broken = db::getUserNotificationsEnabled(db(), "ann@example.com");
    EXPECT_FALSE(broken);
    // The function reports the error and does not hide it; the caller picks the fallback, here
    // with value_or(true).
    EXPECT_TRUE(broken.value_or(true));
}

QM_ON_BOTH_ENGINES(Settings);

}  // namespace
}  // namespace quillmar::test
