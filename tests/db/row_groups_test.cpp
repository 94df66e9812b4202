#include "db/row_groups.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

class RowGroups : public test::StoreTest {};

// Every count is cut into groups of 64, 16, 4 and 1 rows: no row may be lost,
// doubled or given another row's values at a group's edge.
TEST_P(RowGroups, WritesEveryRowWithItsOwnValues) {
    mustExec("CREATE TABLE rg (n INTEGER NOT NULL, label VARCHAR(20) NOT NULL)");
    for (size_t count : {0, 1, 3, 4, 5, 16, 21, 63, 64, 65, 150}) {
        SCOPED_TRACE(count);
        mustExec("DELETE FROM rg");
        auto r = db::execRowGroups(db(), "INSERT INTO rg (n, label)", "(?, ?)", "", count,
                                   [](size_t i, std::vector<sql::Value>& args) {
                                       args.insert(args.end(), {int64_t(i), "row " + std::to_string(i)});
                                   });
        ASSERT_TRUE(r) << r.error().message;
        auto rows = db().select<int64_t, std::string>("SELECT n, label FROM rg ORDER BY n");
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::get<0>((*rows)[i]), int64_t(i));
            EXPECT_EQ(std::get<1>((*rows)[i]), "row " + std::to_string(i));
        }
    }
}

// A failing row fails its statement, and the run stops there.
TEST_P(RowGroups, AFailingRowStopsTheRun) {
    mustExec("CREATE TABLE rg (n INTEGER NOT NULL UNIQUE)");
    mustExec("INSERT INTO rg (n) VALUES (70)");
    auto r = db::execRowGroups(db(), "INSERT INTO rg (n)", "(?)", "", 100,
                               [](size_t i, std::vector<sql::Value>& args) { args.push_back(int64_t(i)); });
    EXPECT_FALSE(r);
    // The first group of 64 went in before the group holding 70 failed.
    EXPECT_EQ(count("rg"), 65);
}

QM_ON_BOTH_ENGINES(RowGroups);

}  // namespace
