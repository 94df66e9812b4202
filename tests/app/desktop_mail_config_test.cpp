// The mail-server settings route as the route table wires it: present only
// with a data folder, applied to the live configuration at start and on save.
#include "app/app.h"
#include "app/routes.h"
#include "db/db_fixture.h"
#include "db/handle.h"

#include <gtest/gtest.h>

namespace quillmar::app {
namespace {

// hit sends both fields back as headers, so the router's gate and the requests that must pass it
// come from one value.
const handlers::DesktopGate kGate{"gate-key", "127.0.0.1:5555"};

// Calls the handler directly, with no server in between, so everything a server would fill in is
// set by hand: the three path fields, the loopback peer address and bodySize, which has to agree
// with body.
http::Response hit(http::Handler& h, const std::string& method, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.target = req.rawPath = req.path = "/api/desktop/mail-config";
    req.remoteAddress = "127.0.0.1";
    req.headers.set("Host", kGate.host);
    req.headers.set(handlers::kDesktopGateHeader, kGate.key);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.bodySize = body.size();
    http::Response res;
    h(req, res);
    return res;
}

class DesktopMailConfigRoute : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.jwtSecret = "route-test-secret";
        test::connectFresh({"sqlite"}, cfg, dir);
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the pool is closed while dir still
        // exists. The check covers a set-up that never connected.
        if (auto p = db::poolIfConnected()) p->close();
    }
    config::Config cfg;
    test::TempDir dir;
    test::TempDir data;
};

TEST_F(DesktopMailConfigRoute, SavedServersReplaceTheConfiguredOnes) {
    // The file has to exist before buildRouter runs: the two checks after that call expect its
    // values in cfg although no request has been made yet.
    test::writeFile(
        data.file("mailserver.json"),
        R"({"imapHost":"saved-imap","imapPort":143,"imapTls":false,"smtpHost":"saved-smtp","smtpPort":25,"smtpTls":false})");
    http::Handler h = buildRouter(cfg, {}, data.path(), kGate).asHandler();
    EXPECT_EQ(cfg.imapServer().host, "saved-imap");
    EXPECT_EQ(cfg.smtpServer().port, 25);

    EXPECT_EQ(hit(h, "PUT").status, 405);
    auto res = hit(
        h, "POST",
        R"({"imapHost":"new-imap","imapPort":993,"imapTls":true,"smtpHost":"new-smtp","smtpPort":465,"smtpTls":true})");
    EXPECT_EQ(res.status, 200);
    // Read from the same cfg without building the router again, so the POST itself must have
    // changed it, the IMAP port from 143 to 993 for example.
    auto imap = cfg.imapServer();
    auto smtp = cfg.smtpServer();
    EXPECT_EQ(imap.host, "new-imap");
    EXPECT_EQ(imap.port, 993);
    EXPECT_TRUE(imap.tls);
    EXPECT_EQ(smtp.host, "new-smtp");
    EXPECT_EQ(smtp.port, 465);
}

TEST_F(DesktopMailConfigRoute, IncompleteFileLeavesTheConfigurationAndNoDataFolderNoRoute) {
    // Readable JSON with both hosts but no ports or TLS flags; the file must then be ignored as a
    // whole, so not even imapHost is taken over.
    test::writeFile(data.file("mailserver.json"), R"({"imapHost":"only-host","smtpHost":"only-smtp"})");
    const auto before = cfg.imapServer();
    http::Handler h = buildRouter(cfg, {}, data.path(), kGate).asHandler();
    EXPECT_EQ(cfg.imapServer().host, before.host);
    EXPECT_EQ(hit(h, "GET").status, 200);

    // A second router over the same cfg, because the presence of the route is settled when the
    // router is built.
    http::Handler none = buildRouter(cfg, {}, "", kGate).asHandler();
    EXPECT_EQ(hit(none, "GET").status, 404);
}

}  // namespace
}  // namespace quillmar::app
