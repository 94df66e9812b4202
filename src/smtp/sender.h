// SMTP submission: every outgoing message leaves through one Sender, which
// opens its own connection to the configured server for each send,
// authenticates as the sending user and answers the exact bytes submitted.
#pragma once

#include "config/config.h"
#include "platform/result.h"
#include "smtp/message.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quillmar::smtp {

struct SenderOptions {
    // Certificate authorities trusted beside the system's (a private CA).
    std::string caFile;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds replyTimeout{std::chrono::minutes(5)};
    std::chrono::milliseconds dataTimeout{std::chrono::minutes(12)};
};

// The server's reply code in a send error (535 for a refused password, 550
// for a refused recipient...), 0 when the failure was not a server reply
// (no connection, a dropped one, a TLS or certificate failure).
int replyCode(const Error& e);

class Sender {
public:
    // Reads the SMTP host, port and TLS flag from cfg at each send; cfg
    // outlives the sender. Holds no other state: one may serve many threads.
    explicit Sender(const config::Config& cfg, SenderOptions options = {});

    // Submits the message to every To, Cc and Bcc address and answers the
    // message as submitted (before dot-stuffing). Every envelope address is
    // checked before a connection is made. TLS is verified against the
    // configured host name; STARTTLS is used whenever the server offers it;
    // a password is never sent in the clear except to a loopback address.
    Result<std::string> sendGetRaw(const SendRequest& req) const;

    // Submits a message built before (by buildMessage from the same request)
    // to the request's recipients. `accepted` runs once the server has taken
    // the message, before anything else is said on the session, so that a
    // caller records the outcome in the shortest window; after it has run
    // the send counts as done whatever the end of the session brings.
    Result<void> submitBuilt(const SendRequest& envelope, std::string_view message,
                             const std::function<void()>& accepted) const;

private:
    const config::Config& cfg_;
    SenderOptions options_;
};

}  // namespace quillmar::smtp
