/*
 * Sends one message over one SMTP session, from envelope check to QUIT. Both public sends go
 * through run, which checks the addresses, copies the server settings, leaves the dialogue to
 * submit and then closes the session. submit secures the connection, logs in, obtains the message
 * from a callable, names the recipients and transfers the data; the first step that fails ends it.
 * The two sends differ in that callable and in whether an accepted callback is passed.
 */
#include "smtp/sender.h"

#include "platform/quote.h"
#include "smtp/encode.h"
#include "smtp/envelope.h"
#include "smtp/session.h"

#include <fmt/format.h>

namespace quillmar::smtp {
namespace {

// With server.tls set, open starts the handshake on this port before reading the greeting; on
// other ports it begins in plain text and upgrades by STARTTLS.
constexpr int kImplicitTLSPort = 465;

// Puts the reply code in the Error as well as in its text, because replyCode reads it from e.code.
std::unexpected<Error> refused(const Reply& r) { return fail(r.text(), ErrorKind::Other, r.code); }

// Brings a missing reply and an unwanted code under the same prefix. The match is exact: with want
// 250 a 251 fails, which is why submit checks RCPT TO by hand.
Result<void> expect(const Result<Reply>& r, int want, std::string_view prefix) {
    if (!r) return failWith(prefix, r.error());
    if (r->code != want) return failWith(prefix, refused(*r).error());
    return {};
}

// submit pastes these addresses as they are into MAIL FROM and RCPT TO lines, so run calls this
// before it connects. The first refused address ends the check.
Result<void> checkEnvelope(const SendRequest& req) {
    if (auto c = checkEnvelopeAddress(req.from); !c)
        return failWith(fmt::format("smtp MAIL FROM {} failed: ", quote(req.from)), c.error());
    for (const auto* list : {&req.to, &req.cc, &req.bcc})
        for (const auto& a : *list)
            if (auto c = checkEnvelopeAddress(a); !c)
                return failWith(fmt::format("smtp RCPT TO {} failed: ", quote(a)), c.error());
    return {};
}

// Connects, greets and brings the session to TLS where it must or can be.
Result<void> open(Session& s, const config::MailServer& server, const SenderOptions& o) {
    int port = static_cast<int>(server.port);
    if (auto c = s.connect(server.host, port, o.connectTimeout); !c) return c;
    s.setTimeout(o.replyTimeout);
    bool implicit = server.tls && port == kImplicitTLSPort;
    if (implicit)
        if (auto t = s.startTls(server.host, o.caFile); !t) return t;
    auto greeting = s.readReply();
    if (!greeting) return std::unexpected(greeting.error());
    if (greeting->code != 220) return refused(*greeting);
    auto hello = s.hello("localhost");
    if (!hello) return std::unexpected(hello.error());
    if (hello->code != 250) return refused(*hello);
    if (implicit) return {};
    // With tls off the session may go on in plain text; submit then refuses to send a password
    // unless the peer is loopback.
    if (!s.hasExtension("STARTTLS")) {
        if (server.tls) return fail("smtp: server doesn't support STARTTLS");
        return {};
    }
    // Offered STARTTLS is taken even when TLS is not required: a failed
    // handshake then ends the send rather than falling back to plain text.
    if (auto u = s.upgrade(server.host, o.caFile); !u) return u;
    // upgrade has cleared the extensions, so without this second EHLO submit would not find
    // 8BITMIME.
    hello = s.hello("localhost");
    if (!hello) return std::unexpected(hello.error());
    if (hello->code != 250) return refused(*hello);
    return {};
}

// The message is built once the session is authenticated (a failed login
// never waits on a build), or handed over built.
using MessageSource = std::function<Result<std::string>()>;

Result<std::string> submit(Session& s, const config::MailServer& server, const SenderOptions& o, const SendRequest& req,
                           const MessageSource& source, const std::function<void()>& accepted) {
    if (auto c = open(s, server, o); !c) return failWith("smtp connect failed: ", c.error());

    if (!req.username.empty() && !req.password.empty()) {
        if (!s.secure() && !s.peerIsLoopback())
            return fail("smtp auth failed: refusing to send the password over an unencrypted connection");
        // AUTH PLAIN takes three fields parted by NUL, the first (authorization identity) left
        // empty here: user "ann" with password "pw" gives 7 bytes, NUL ann NUL pw. push_back is
        // used because a NUL would end a C string literal.
        std::string plain;
        plain.push_back('\0');
        plain += req.username;
        plain.push_back('\0');
        plain += req.password;
        if (auto r = expect(s.command("AUTH PLAIN " + base64Encode(plain)), 235, "smtp auth failed: "); !r)
            return std::unexpected(r.error());
    }

    // Fetched before MAIL FROM, so a failed build leaves no mail transaction open on the server.
    auto message = source();
    if (!message) return std::unexpected(message.error());

    std::string mail = "MAIL FROM:<" + req.from + ">";
    if (s.hasExtension("8BITMIME")) mail += " BODY=8BITMIME";
    if (auto r = expect(s.command(mail), 250, "smtp MAIL FROM failed: "); !r) return std::unexpected(r.error());

    // One refused recipient ends the send before DATA, so the message does not go to just part of
    // the list. 251 means the server will forward, and counts as accepted.
    for (const auto* list : {&req.to, &req.cc, &req.bcc}) {
        for (const auto& a : *list) {
            auto r = s.command("RCPT TO:<" + a + ">");
            if (r && (r->code == 250 || r->code == 251)) continue;
            auto prefix = fmt::format("smtp RCPT TO {} failed: ", a);
            return failWith(prefix, r ? refused(*r).error() : r.error());
        }
    }

    if (auto r = expect(s.command("DATA"), 354, "smtp DATA failed: "); !r) return std::unexpected(r.error());
    // From here the data limit covers both the transfer and the wait for the final reply.
    s.setTimeout(o.dataTimeout);
    auto done = s.sendData(*message);
    if (auto r = expect(done, 250, "smtp write failed: "); !r) return std::unexpected(r.error());
    if (accepted) accepted();
    return std::move(*message);
}

Result<std::string> run(const config::Config& cfg, const SenderOptions& o, const SendRequest& req,
                        const MessageSource& source, const std::function<void()>& accepted) {
    if (auto c = checkEnvelope(req); !c) return std::unexpected(c.error());
    const auto server = cfg.smtpServer();  // one consistent copy: settings may change meanwhile
    Session s;
    auto result = submit(s, server, o, req, source, accepted);
    // Whatever happened, the session ends politely when the stream still
    // works; the reply does not matter.
    if (!s.broken()) {
        // The result is already settled, so a server slow to answer QUIT should not hold it for
        // the minutes that the data limit allows.
        s.setTimeout(std::chrono::seconds(5));
        (void)s.command("QUIT");
    }
    s.close();
    return result;
}

}  // namespace

int replyCode(const Error& e) { return e.code >= 200 && e.code <= 599 ? e.code : 0; }

Sender::Sender(const config::Config& cfg, SenderOptions options) : cfg_(cfg), options_(std::move(options)) {}

// The lambda holds req by reference, which is sound because run calls it before returning.
Result<std::string> Sender::sendGetRaw(const SendRequest& req) const {
    return run(cfg_, options_, req, [&] { return buildMessage(req); }, {});
}

// The message is copied when submit asks for it, after any login, and the copy that submit hands
// back is dropped.
Result<void> Sender::submitBuilt(const SendRequest& envelope, std::string_view message,
                                 const std::function<void()>& accepted) const {
    auto r = run(
        cfg_, options_, envelope, [&]() -> Result<std::string> { return std::string(message); }, accepted);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::smtp
