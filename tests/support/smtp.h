// The test SMTP server (scripts/services/smtp.sh): its facts and what it
// received, read back from its events file. Failures throw
// std::runtime_error: they are test set-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmar::test {

struct SmtpEnv {
    std::string host;  // 127.0.0.1: the STARTTLS and plain ports
    int starttlsPort = 0;
    int plainPort = 0;    // no TLS offered, AUTH allowed
    std::string tlsHost;  // a loopback address of its own, port 465: implicit TLS
    int tlsPort = 0;
    std::string caFile;
    std::string eventsFile;
    std::string password;     // accepted for any user
    std::string badPassword;  // refused
};

std::optional<SmtpEnv> smtpEnv();
const SmtpEnv& requireSmtp();

// One connection as the server saw it, in order.
struct SmtpCommand {
    std::string event;                 // "ehlo", "helo", "auth", "mail", "rcpt", "data"
    std::string address;               // mail, rcpt
    std::string user;                  // auth
    bool accepted = true;              // auth, rcpt, data
    bool tls = false;                  // whether the connection was encrypted when it came
    std::vector<std::string> options;  // mail: its parameters
};
struct SmtpMessage {
    std::string mailFrom;
    std::vector<std::string> rcpts;
    std::string content;  // the exact bytes after dot-unstuffing
    bool accepted = false;
};
struct SmtpSession {
    int id = 0;
    std::string listener;  // "starttls", "tls", "plain"
    std::vector<SmtpCommand> commands;
    std::vector<SmtpMessage> messages;
};

// Every session in which `who` appeared as the AUTH user or the MAIL FROM
// address; tests use addresses of their own to find theirs.
std::vector<SmtpSession> smtpSessionsOf(const std::string& who);

// The accepted messages from that sender, in arrival order.
std::vector<SmtpMessage> smtpMessagesFrom(const std::string& mailFrom);

// A sender address no other test uses.
std::string uniqueSmtpAddress(const std::string& prefix, const std::string& domain = "example.test");

}  // namespace quillmar::test
