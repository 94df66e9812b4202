// The database and cluster routes as the console calls them: bodies that are
// refused, answers that never hold the password, the refusal of a second
// switch and of a cluster view for anyone but an administrator.
#include "server/handlers/admin_db.h"
#include "db/db_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include <unistd.h>

namespace quillmar::handlers {
namespace {

// Builds a request as an administrator would send it. The path is the same for every route,
// because the tests pick the handler method directly and no router reads it. Extra headers are set
// after Content-Type, and bodySize is kept in step with body by hand.
http::Request post(const std::string& body, std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/admin/db-config";
    req.headers.set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    req.body = body;
    req.bodySize = body.size();
    req.context.isAdmin = true;
    return req;
}

TEST(DBRequestBody, FieldsAreTrimmedTypedAndOptional) {
    auto ok = parseDBConfig(post(R"({"host":" db.local ","port":3307,"name":" mail ","user":" qm ","pass":" p w "})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->target.host, "db.local");
    EXPECT_EQ(ok->target.port, 3307);
    EXPECT_EQ(ok->target.name, "mail");
    EXPECT_EQ(ok->target.user, "qm");
    EXPECT_EQ(ok->target.pass, " p w ") << "the password is taken as sent";
    EXPECT_FALSE(ok->replaceExisting);
    // A null port reads as 0, the value for "not given", and the unknown key "extra" is ignored.
    // The JSON key "overwrite" is what fills replaceExisting.
    auto sparse = parseDBConfig(post(R"({"host":"h","port":null,"overwrite":true,"extra":[1]})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->target.port, 0);
    EXPECT_TRUE(sparse->replaceExisting);
    // A single field of the wrong type refuses the whole body, as does an array at the top. 70000
    // is a number but lies above 65535, the highest port.
    for (const char* bad :
         {R"({"port":"3306"})", R"({"host":5})", R"([1,2])", "not json", R"({"port":70000})", R"({"overwrite":"yes"})"})
        EXPECT_FALSE(parseDBConfig(post(bad))) << bad;
    // The flag is trimmed and compared without regard to case, so " TRUE " counts while "yes" does
    // not.
    EXPECT_TRUE(headerFlag(post("{}", {{"X-Transfer-Data", " TRUE "}}), "X-Transfer-Data"));
    EXPECT_FALSE(headerFlag(post("{}", {{"X-Transfer-Data", "yes"}}), "X-Transfer-Data"));
}

// Runs the routes on a fresh SQLite database with a settings service whose switch job can be held
// midway. That makes a switch in progress a steady state the tests can inspect, instead of a race
// against a background task.
class AdminDBRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the saved settings into the temporary directory, before the service exists, so a
        // test does not touch a file outside it.
        env_.set("DBCONFIG_PATH", dir_.file("dbconfig.json"));
        test::connectFresh({"sqlite"}, cfg_, dir_);
        services::DBSettingsDeps deps;
        deps.cfg = &cfg_;
        deps.tasks = tasks_;
        // Blocks the switch job until TearDown fulfils the promise. The job therefore stays active
        // for as long as a test body runs.
        deps.stopRealtime = [this](std::chrono::milliseconds) -> std::size_t {
            held_.wait();
            return 0;
        };
        settings_ = std::make_shared<services::DBSettings>(std::move(deps));
    }
    // The order matters: the promise is fulfilled first, because a job still waiting on it could
    // not finish when the task group is closed. The pool goes last, after the tasks that may use
    // it.
    void TearDown() override {
        release_.set_value();
        tasks_->close();
        if (auto p = db::poolIfConnected()) p->close();
    }
    // Makes a new handler for each call over the same settings_. Whatever one call sees of an
    // earlier one, such as a running switch, must therefore live in the service and not in the
    // handler.
    http::Response call(void (AdminDBHandler::*m)(http::Request&, http::Response&), http::Request req) {
        AdminDBHandler h(settings_);
        http::Response res;
        (h.*m)(req, res);
        return res;
    }
    test::ScopedEnv env_;
    test::TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
    std::promise<void> release_;
    // Initialised from release_, so it must be declared after it. settings_ comes last and is
    // destroyed first, while cfg_, which its dependencies point to, still exists.
    std::shared_future<void> held_ = release_.get_future().share();
    std::shared_ptr<services::DBSettings> settings_;
};

// The steps build on each other: refused requests must leave the migration state at "none", and
// the accepted switch then stays active up to TearDown.
TEST_F(AdminDBRoutes, AnswersOfTheConsole) {
    auto info = call(&AdminDBHandler::info, post(""));
    EXPECT_EQ(info.status, 200);
    auto j = nlohmann::json::parse(info.body());
    EXPECT_EQ(j["host"], "sqlite");
    EXPECT_EQ(j["engine"], "sqlite");
    // No settings have been saved yet, so there is no override. Whether a password exists is told
    // by passSet alone.
    EXPECT_EQ(j["override"], false);
    EXPECT_EQ(j["passSet"], false);
    EXPECT_FALSE(j.contains("pass"));

    EXPECT_EQ(call(&AdminDBHandler::migrationStatus, post("")).body(), "{\"state\":\"none\"}\n");
    EXPECT_EQ(call(&AdminDBHandler::test, post("[]")).body(), "{\"error\":\"invalid request body\"}\n");
    // The exact texts rely on nlohmann::json sorting object keys, which puts "error" before "ok",
    // and on the newline that ends the body.
    EXPECT_EQ(call(&AdminDBHandler::test, post(R"({"host":"h","user":"u"})")).body(),
              "{\"error\":\"database name is required\",\"ok\":false}\n");

    auto bad = call(&AdminDBHandler::switchDatabase, post(R"({"host":"127.0.0.1","name":"x;y","user":"u"})"));
    EXPECT_EQ(bad.status, 400);
    // The password doubles as a marker that the last check of this test searches for.
    const std::string target = R"({"host":"127.0.0.1","port":1,"name":"qm","user":"u","pass":"secret"})";
    // The copy reads the source's tables from a MySQL/MariaDB server: from
    // the SQLite file it is refused before anything starts.
    auto copy = call(&AdminDBHandler::switchDatabase, post(target, {{"X-Transfer-Data", "true"}}));
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(nlohmann::json::parse(copy.body())["error"],
              "Copying the data needs a MySQL or MariaDB database as the source; this installation runs on its SQLite "
              "file. Switch without copying.");
    EXPECT_EQ(call(&AdminDBHandler::migrationStatus, post("")).body(), "{\"state\":\"none\"}\n");
    // 202 means the job goes on after the answer. It is held in stopRealtime, so the next switch
    // reliably meets a running one and gets 409.
    auto started = call(&AdminDBHandler::switchDatabase, post(target, {{"X-Transfer-Data", "false"}}));
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(started.body(), "{\"status\":\"started\",\"transfer\":false}\n");
    auto again = call(&AdminDBHandler::switchDatabase, post(target));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body(), "{\"error\":\"a database migration is already in progress\"}\n");
    auto status = nlohmann::json::parse(call(&AdminDBHandler::migrationStatus, post("")).body());
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["targetName"], "qm");
    EXPECT_EQ(status["progress"]["state"], "");
    // Searches the whole serialised answer, so the password would be found under any key and at
    // any depth.
    EXPECT_EQ(status.dump().find("secret"), std::string::npos);
}

// A database the switch would create is no failure of the test.
TEST_F(AdminDBRoutes, ATargetThatDoesNotExistYetIsOneTheSwitchCreates) {
    // The test needs a real server and fails, rather than being skipped, when there is none.
    auto server = test::mariadbEnv();
    ASSERT_TRUE(server) << "the MariaDB test server is not running (run the tests through ctest)";
    // The process id keeps the name apart from that of a test process running at the same time.
    // The name has to be one that no database on the server bears.
    const std::string missing = "qm_missing_" + std::to_string(::getpid());
    const nlohmann::json target{{"host", server->host},
                                {"port", server->port},
                                {"name", missing},
                                {"user", server->user},
                                {"pass", server->password}};
    auto res = call(&AdminDBHandler::test, post(target.dump()));
    EXPECT_EQ(res.status, 200);
    auto j = nlohmann::json::parse(res.body());
    EXPECT_EQ(j["ok"], true) << res.body();
    EXPECT_EQ(j["missing"], true) << res.body();

    // A refused login must not look like an absent database: "missing" is reported when the login
    // works and just the database is not there.
    auto wrong = target;
    wrong["pass"] = "not-the-password";
    auto refused = nlohmann::json::parse(call(&AdminDBHandler::test, post(wrong.dump())).body());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_FALSE(refused.contains("missing"));
}

// A default request carries no administrator flag. No database is connected here, so the refusal
// has to come without one.
TEST(AdminClusterRoute, OnlyForAdministrators) {
    AdminClusterHandler h(cluster::ClusterConfig{});
    http::Request req;
    http::Response res;
    h.status(req, res);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body(), "{\"error\":\"admin only\"}\n");
}

}  // namespace
}  // namespace quillmar::handlers
