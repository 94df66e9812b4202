/*
 * Checks the filter service on each engine: how filters are created, switched, rewritten and
 * deleted, which conditions are refused, and what a run over the inbox does. Two users exist with
 * system labels, the first owning the filters and the second proving that ownership is respected.
 * Filters are written through the service and mostly read back through the db layer. For a run,
 * messages are planted in the inbox first, then the labels and the outbox of queued IMAP moves are
 * counted.
 */
#include "services/filters.h"

#include "db/filters.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"

#include <optional>

namespace quillmar::services {
namespace {

const std::string kUser = "owner@x.test";
const std::string kOther = "other@x.test";

class NoEvents : public sync::EventSink {
public:
    void publish(const std::string&, const std::string&, const nlohmann::json&) override {}
};

class FiltersTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        // System labels must exist before a message can be filed, because labelID finds inbox and
        // trash by their slug. The second user gets them too, so both mailboxes start out alike.
        for (const auto& u : {kUser, kOther}) {
            addUser(u);
            ASSERT_TRUE(db::ensureSystemLabels(db(), u));
        }
    }

    Filters filters() { return Filters({db(), events_}); }

    // Reads the owner's whole list and picks the id from it. A missing id is recorded as a failure
    // and an empty filter is returned, so the test carries on and its later comparisons may fail
    // as well.
    models::Filter stored(int64_t id, const std::string& owner = kUser) {
        auto all = db::getFilters(db(), owner);
        EXPECT_TRUE(all) << all.error().message;
        for (const auto& f : all.value_or(std::vector<models::Filter>{}))
            if (f.id == id) return f;
        ADD_FAILURE() << "no filter " << id;
        return {};
    }

    // Looks only among the first user's labels. The result is checked twice, once for a database
    // error and once for no such label, and 0 stands for either.
    int64_t labelID(const std::string& slug) {
        auto l = db::getLabelBySlug(db(), kUser, slug);
        EXPECT_TRUE(l && *l) << slug;
        return l && *l ? (*l)->id : 0;
    }

    // A message takes part in an inbox run only if it is filed, so this adds its flags row and its
    // inbox label after the message itself. The message must come first because the other two rows
    // need its id.
    int64_t inboxMessage(const std::string& from, const std::string& subject) {
        db::NewMessage m;
        m.fromAddress = from;
        m.subject = subject;
        m.toAddress = "[]";
        auto id = db::insertMessage(db(), kUser, m);
        EXPECT_TRUE(id) << id.error().message;
        EXPECT_TRUE(db::insertMessageFlags(db(), kUser, *id, {}));
        EXPECT_TRUE(db::insertMessageLabel(db(), kUser, *id, labelID("inbox")));
        return *id;
    }

    NoEvents events_;
};

TEST_P(FiltersTest, CreateUpdateSwitchAndDeleteKeepToTheirOwnFields) {
    // Leaving is_active out on creation does not mean on: the filter is stored but stays inactive
    // until it is switched.
    auto made =
        filters().create(kUser, {"Work", std::nullopt, R"([{"field":"from","operator":"contains","value":"boss"}])",
                                 R"([{"type":"mark_read"}])"});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(stored(made->id).isActive) << "no is_active: stored off";

    // The switch alone leaves name, conditions and actions as they were.
    ASSERT_TRUE(filters().update(kUser, made->id, {"", true, "[]", "[]"}));
    auto on = stored(made->id);
    EXPECT_TRUE(on.isActive);
    EXPECT_EQ(on.name, "Work");
    EXPECT_EQ(on.conditions, made->conditions);

    // A rewrite without is_active switches it off.
    ASSERT_TRUE(filters().update(kUser, made->id, {"Work 2", std::nullopt, "[]", R"([{"type":"archive"}])"}));
    auto rewritten = stored(made->id);
    EXPECT_EQ(rewritten.name, "Work 2");
    EXPECT_FALSE(rewritten.isActive);
    EXPECT_EQ(rewritten.actions, R"([{"type":"archive"}])");

    // Another user's id changes nothing of the owner's and is no error.
    ASSERT_TRUE(filters().update(kOther, made->id, {"Stolen", true, "[]", "[]"}));
    ASSERT_TRUE(filters().remove(kOther, made->id));
    EXPECT_EQ(stored(made->id).name, "Work 2");

    // Only the owner's removal takes effect. The attempt by the other user also succeeded as a
    // call, so success alone does not say that a row was deleted.
    ASSERT_TRUE(filters().remove(kUser, made->id));
    auto left = filters().list(kUser);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_TRUE(filters().remove(kUser, 999999)) << "deleting nothing is no error";
}

TEST_P(FiltersTest, NamesAndAttachmentConditionsAreChecked) {
    struct Case {
        const char* what;
        FilterInput input;
        std::optional<std::string> refusal;  // none: accepted
    };
    const std::string refusal = R"(Has Attachment must be "equals" with "true" or "false")";
    // The has_attachment rule looks at every condition in the list: one refused row hides the bad
    // condition behind a valid subject condition. Conditions that are an object instead of a list
    // are accepted without this check, although they name the same field.
    const std::vector<Case> cases = {
        {"empty name", {"", std::nullopt, "[]", "[]"}, "Name required"},
        {"attachment yes",
         {"a", true, R"([{"field":"has_attachment","operator":"equals","value":"true"}])", "[]"},
         std::nullopt},
        {"attachment no",
         {"a", true, R"([{"field":"has_attachment","operator":"equals","value":"false"}])", "[]"},
         std::nullopt},
        {"attachment under contains, always met",
         {"a", true, R"([{"field":"has_attachment","operator":"contains","value":""}])", "[]"},
         refusal},
        {"attachment with another value",
         {"a", true,
          R"([{"field":"subject","operator":"contains","value":"x"},{"field":"has_attachment","operator":"equals","value":"yes"}])",
          "[]"},
         refusal},
        {"conditions that are no list stay the engine's",
         {"a", true, R"({"field":"has_attachment"})", "[]"},
         std::nullopt},
    };
    // Update needs an existing filter to aim at. Accepted rows overwrite it in turn, which does no
    // harm because the loop looks only at whether each call was accepted and why not.
    auto keep = filters().create(kUser, {"keep", true, "[]", "[]"});
    ASSERT_TRUE(keep) << keep.error().message;
    const int64_t existing = keep->id;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each input goes through both create and update, so the two must apply the same rules.
        // The empty name is refused by update here because is_active is absent; with is_active
        // set, an empty name passes as a plain switch.
        auto made = filters().create(kUser, c.input);
        auto changed = filters().update(kUser, existing, c.input);
        if (!c.refusal) {
            EXPECT_TRUE(made) << made.error().message;
            EXPECT_TRUE(changed) << changed.error().message;
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().is(ErrorKind::Invalid));
        EXPECT_EQ(made.error().message, *c.refusal);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message, *c.refusal);
    }
}

TEST_P(FiltersTest, RunOnInboxCountsTheMessagesItChangedAndQueuesTheirMoves) {
    // With no messages and no filters the run succeeds and reports zeros instead of an error.
    auto empty = filters().runOnInbox(kUser);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->processed, 0);
    EXPECT_EQ(empty->matched, 0);

    const int64_t news = inboxMessage("news@list.test", "Weekly digest");
    const int64_t boss = inboxMessage("boss@x.test", "Budget");
    inboxMessage("friend@y.test", "Lunch?");
    ASSERT_TRUE(filters().create(
        kUser,
        {"News", true, R"([{"field":"from","operator":"contains","value":"list.test"}])", R"([{"type":"archive"}])"}));
    // The condition says budget while the subject is Budget, so equals has to ignore letter case
    // for this message to match.
    ASSERT_TRUE(filters().create(kUser, {"Boss", true, R"([{"field":"subject","operator":"equals","value":"budget"}])",
                                         R"([{"type":"move_to_trash"}])"}));
    // This one is inactive and would trash whatever it matched. The single queued move_to_trash
    // below shows that it took no part.
    ASSERT_TRUE(filters().create(kUser, {"Off", false, "[]", R"([{"type":"move_to_trash"}])"}));

    auto run = filters().runOnInbox(kUser);
    ASSERT_TRUE(run) << run.error().message;
    // Processed counts the messages looked at, matched those a filter acted on: of three, the
    // digest is archived and the budget message trashed, which makes two.
    EXPECT_EQ(run->processed, 3);
    EXPECT_EQ(run->matched, 2) << "the friend's message matched nothing";

    // Archiving shows as the loss of the inbox label, trashing as the gain of the trash label, so
    // the two checks look for opposite counts.
    EXPECT_EQ(count("message_labels", "message_id = ? AND label_id = ?", {news, labelID("inbox")}), 0);
    EXPECT_EQ(count("message_labels", "message_id = ? AND label_id = ?", {boss, labelID("trash")}), 1);
    // Each move has to be queued once under the owner's address; the last count makes sure that
    // none went to the other mailbox.
    EXPECT_EQ(count("imap_outbox", "email = ? AND op = 'move_to_archive'", {kUser}), 1);
    EXPECT_EQ(count("imap_outbox", "email = ? AND op = 'move_to_trash'", {kUser}), 1);
    EXPECT_EQ(count("imap_outbox", "email = ?", {kOther}), 0);
}

QM_ON_BOTH_ENGINES(FiltersTest);

}  // namespace
}  // namespace quillmar::services
