// The test Dovecot servers (scripts/services/dovecot.sh): their facts, fresh
// users, and putting mail in or reading it back behind the client's back
// (doveadm, LMTP). Failures throw std::runtime_error: they are test set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test {

struct DovecotUser {
    std::string email;
    std::string password;
};

struct DovecotEnv {
    std::string host;
    int port = 0;         // plain IMAP with STARTTLS
    int tlsPort = 0;      // implicit TLS
    int nomovePort = 0;   // the second server, without MOVE
    int barePort = 0;     // the third server, without MOVE, UIDPLUS and UNSELECT
    int noidlePort = 0;   // the fourth, without IDLE
    int restartPort = 0;  // the fifth, which tests may stop and start again
    std::string caFile;
    std::string conf;        // for doveadm -c, main server
    std::string nomoveConf;  // for doveadm -c, second server
    std::string bareConf;    // for doveadm -c, third server
    std::string noidleConf;
    std::string restartConf;
    std::string lmtpSocket;
    std::string usersFile;
    std::string freshDomain;  // any user there logs in with freshPassword
    std::string freshPassword;
    std::vector<DovecotUser> users;  // alice, bob, carol
};

// The facts, or none when the fixture did not run.
std::optional<DovecotEnv> dovecotEnv();
// The facts; throws when the fixture did not run.
const DovecotEnv& requireDovecot();

// A user nobody else uses (the name carries the prefix and this process),
// with empty mailboxes on every server. Without a password the user is one of
// the fresh domain; with one, it is added to the passwd-file and this waits
// until the servers see it (they read the file at most once a second).
DovecotUser freshDovecotUser(const std::string& prefix, const std::string& password = "");

// A small RFC 5322 message with CRLF line ends.
std::string testMessage(const std::string& subject, const std::string& from = "sender@example.test",
                        const std::string& to = "rcpt@example.test", const std::string& body = "Hello.\r\n");

// Any doveadm command on the server whose configuration is conf; its output.
std::string doveadmCommand(const std::string& conf, const std::vector<std::string>& args);

// doveadm save into a mailbox of the server whose configuration is conf.
void doveadmSave(const std::string& conf, const std::string& user, const std::string& mailbox,
                 const std::string& message);

struct StoredMessage {
    uint32_t uid = 0;
    std::vector<std::string> flags;
    bool hasFlag(const std::string& flag) const;
};
// doveadm fetch of UIDs and flags, in UID order.
std::vector<StoredMessage> doveadmFetch(const std::string& conf, const std::string& user, const std::string& mailbox);
// Folder names (UTF-8) as doveadm lists them.
std::vector<std::string> doveadmMailboxes(const std::string& conf, const std::string& user);
// Expunges every message and deletes every folder but the standard ones.
void resetMailboxes(const std::string& conf, const std::string& user);

// Ends the user's sessions on the server whose configuration is conf (where
// each session has a process of its own); false when it had none.
bool kickDovecotUser(const std::string& conf, const std::string& user);

// Stops the fourth server, or starts it again on its port (waiting until it
// accepts connections). Its users and mail stay.
void stopRestartDovecot();
void startRestartDovecot();

// Gives a passwd-file user (made with a password) a new password of the same
// length, written in place so that users other tests append are never lost;
// waits until the first two servers refuse the old one.
void changeDovecotPassword(const DovecotUser& user, const std::string& newPassword);

// Delivers messages to one recipient over LMTP, one transaction each, on one
// connection: the way new mail reaches an inbox.
void lmtpDeliver(const std::string& socket, const std::string& to, const std::vector<std::string>& messages);

}  // namespace quillmar::test
