/*
 * Opens an IMAP connection, secures it, logs in and ends it, with the state kept in a Session that
 * the Client owns. connect goes through TCP, optional TLS, the greeting, the capabilities and
 * STARTTLS in that order, and login relies on the capability list this leaves behind. A moved-from
 * Client has no Session, so the methods test s_ first. Capabilities are dropped and read again
 * whenever TLS or a login may have changed them.
 */
#include "platform/imap/client.h"

#include "platform/imap/session.h"

#include <fmt/format.h>

namespace quillmar::imap {
namespace {

// NO answers to LOGIN that say "not now" rather than "wrong password".
bool temporaryLoginRefusal(const std::string& code) {
    // Login leaves the error's code as it is for these, so that callers do not take a good
    // password for a wrong one.
    return code == "UNAVAILABLE" || code == "LIMIT" || code == "SERVERBUG" || code == "INUSE" ||
           code == "PRIVACYREQUIRED" || code == "OVERQUOTA";
}

}  // namespace

Client::Client(std::unique_ptr<detail::Session> session) : s_(std::move(session)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect(const ConnectOptions& o) {
    auto s = std::make_unique<detail::Session>();
    s->transport.setIoTimeout(o.commandTimeout);
    QM_TRY(s->transport.connect(o.host, o.port, o.connectTimeout));
    const std::string& name = o.serverName.empty() ? o.host : o.serverName;
    if (o.tls) QM_TRY(s->transport.startTls(name, o.caFile));

    mailstream* stream = s->transport.openStream();
    s->imap = stream ? mailimap_new(0, nullptr) : nullptr;
    if (!s->imap) {
        // No session has taken the stream yet, so it is closed by hand.
        if (stream) mailstream_close(stream);
        return failCode("imap: out of memory", ErrorCode::Closed);
    }
    int rc = mailimap_connect(s->imap, stream);  // the session owns the stream from here
    if (rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_AUTHENTICATED)
        return s->failed(rc, "greeting");
    // A server may greet with PREAUTH, already logged in; STARTTLS is then skipped, as it is
    // allowed only before authentication.
    bool preauth = rc == MAILIMAP_NO_ERROR_AUTHENTICATED;
    s->loggedIn = preauth;
    // The greeting may carry the capabilities; the server is asked only when it did not.
    if (!s->takeCapabilities()) QM_TRY(s->refreshCapabilities());

    if (!o.tls && !preauth && s->hasCapability("STARTTLS")) {
        rc = mailimap_starttls(s->imap);
        // Bytes already buffered came in plain text after the answer: an
        // injection (libetpan refuses them as well).
        if (s->imap->imap_stream->read_buffer_len > 0 || s->transport.hasPending())
            return failCode("STARTTLS: the server sent data before the TLS handshake", ErrorCode::Tls);
        if (rc != MAILIMAP_NO_ERROR) return s->failed(rc, "STARTTLS");
        QM_TRY(s->transport.startTls(name, o.caFile));
        // What was announced in plain text no longer counts.
        s->forgetCapabilities();
        QM_TRY(s->refreshCapabilities());
    }
    return Client(std::move(s));
}

bool Client::secure() const { return s_ && s_->transport.secure(); }

bool Client::connected() const { return s_ && s_->imap && s_->imap->imap_stream && !s_->broken; }

const std::vector<std::string>& Client::capabilities() const {
    // Static, so that the reference returned without a session stays valid.
    static const std::vector<std::string> none;
    return s_ ? s_->capabilities : none;
}

bool Client::hasCapability(std::string_view name) const { return s_ && s_->hasCapability(name); }

Result<std::vector<std::string>> Client::capability() {
    if (!s_) return failCode("CAPABILITY: not connected", ErrorCode::Closed);
    QM_TRY(s_->refreshCapabilities());
    return s_->capabilities;
}

Result<void> Client::login(std::string_view user, std::string_view password) {
    if (!s_) return failCode("LOGIN: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("LOGIN"); !ok) return ok;
    // Both strings are checked before anything is sent, so a refused argument leaves the
    // connection as it was.
    if (auto ok = detail::checkSendable(user, "the user name"); !ok) return ok;
    if (auto ok = detail::checkSendable(password, "the password"); !ok) return ok;
    if (s_->hasCapability("LOGINDISABLED"))
        return failCode("LOGIN: the server does not allow LOGIN on this connection (LOGINDISABLED)",
                        ErrorCode::Refused);

    // A server may or may not send its new capabilities with the OK; emptying
    // the old ones tells the two apart.
    auto before = s_->capabilities;
    s_->forgetCapabilities();
    std::string u(user), p(password);
    int rc = mailimap_login(s_->imap, u.c_str(), p.c_str());
    std::fill(p.begin(), p.end(), '\0');
    if (rc == MAILIMAP_NO_ERROR) {
        s_->loggedIn = true;
        if (!s_->takeCapabilities())
            if (auto r = s_->refreshCapabilities(); !r) return r;
        return {};
    }
    // A failed login changes nothing on the server's side, so the old list holds again and a
    // further attempt can consult it.
    s_->capabilities = std::move(before);
    Error e = s_->error(rc, "LOGIN");
    if (rc == MAILIMAP_ERROR_LOGIN) {
        auto code = s_->responseCode();
        // Only a refused LOGIN without one of the temporary codes counts as a wrong password; a
        // lost connection keeps the code that error() gave it.
        if (!temporaryLoginRefusal(code)) e.code = static_cast<int>(ErrorCode::AuthFailed);
    }
    return std::unexpected(std::move(e));
}

Result<void> Client::noop() {
    if (!s_) return failCode("NOOP: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("NOOP"); !ok) return ok;
    int rc = mailimap_noop(s_->imap);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "NOOP");
    return {};
}

Result<void> Client::logout() {
    // Nothing is open, so a second logout succeeds without doing anything.
    if (!s_ || !s_->imap || !s_->imap->imap_stream) return {};
    // A broken stream can carry no LOGOUT, so it is only closed.
    if (s_->broken) {
        s_->closeStream();
        return {};
    }
    int rc = mailimap_logout(s_->imap);  // closes the stream in every case
    // The pointer would dangle now; connected() and a later logout() test it for null.
    s_->imap->imap_stream = nullptr;
    s_->loggedIn = false;
    s_->selectedName.clear();
    if (rc != MAILIMAP_NO_ERROR) {
        Error e = s_->error(rc, "LOGOUT");
        s_->closeStream();
        return std::unexpected(std::move(e));
    }
    s_->closeStream();
    return {};
}

void Client::stopIdle() {
    if (!s_) return;
    // The flag is set before the wake, so that the woken thread finds it.
    s_->stopIdle.store(true);
    s_->transport.wake();
}

}  // namespace quillmar::imap
