// IDLE (RFC 2177), with a stop that another thread can give at any moment,
// and NOOP polling for servers without IDLE. The command is started here
// rather than with mailimap_idle, which cannot take untagged news sent
// before the continuation and waits for a tagged answer instead.
#include "platform/imap/client.h"

#include "platform/imap/session.h"
#include "platform/imap/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace quillmar::imap {
namespace {

using detail::equalsIgnoreCase;

using Clock = std::chrono::steady_clock;

// Merges libetpan's news into update: counts overwrite earlier ones, expunges are appended. The
// sel_has_ flags say whether a count arrived, so they must be cleared before the command whose
// news is wanted; otherwise an old EXISTS would be reported again.
void collect(const mailimap* imap, IdleUpdate& update) {
    if (const auto* sel = imap->imap_selection_info) {
        if (sel->sel_has_exists) update.exists = sel->sel_exists;
        if (sel->sel_has_recent) update.recent = sel->sel_recent;
    }
    if (const auto* info = imap->imap_response_info) {
        // The order matters, because each expunge number counts from the mailbox as the earlier
        // ones left it: removing messages 3 and 4 can arrive as 3, 3.
        for (clistiter* it = info->rsp_expunged ? clist_begin(info->rsp_expunged) : nullptr; it; it = clist_next(it))
            update.expunged.push_back(*static_cast<uint32_t*>(clist_content(it)));
        if (info->rsp_fetch_list && clist_count(info->rsp_fetch_list) > 0) update.flagsChanged = true;
    }
}

// Splits "12 EXISTS" into 12 and "EXISTS", and "3 FETCH (FLAGS ())" into 3 and "FETCH". With no
// leading number, or one too large for 32 bits, it returns 0 and leaves word as the caller had it.
// word points into the text behind rest and lasts only as long as that text.
uint32_t leadingNumber(std::string_view rest, std::string_view& word) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end == rest.data()) return 0;
    word = rest.substr(static_cast<size_t>(end - rest.data()));
    if (!word.empty() && word[0] == ' ') word.remove_prefix(1);
    word = word.substr(0, word.find(' '));
    return n;
}

// Reads a literal's bytes ("{n}" at the end of the line) and the line's rest.
bool skipLiterals(mailimap* imap, std::string& line) {
    for (;;) {
        if (line.empty() || line.back() != '}') return true;
        size_t open = line.rfind('{');
        if (open == std::string::npos) return true;
        size_t n = 0;
        auto [end, ec] = std::from_chars(line.data() + open + 1, line.data() + line.size() - 1, n);
        // Only digits may stand between the braces: "{12}" is a literal, but "{}" and "{1a}" are
        // ordinary text.
        if (ec != std::errc() || end != line.data() + line.size() - 1) return true;
        char buf[4096];
        // A literal may be larger than buf, so it goes in pieces of at most 4096 bytes. Bytes left
        // unread would be taken for the next response line.
        while (n > 0) {
            ssize_t got = mailstream_read(imap->imap_stream, buf, std::min(n, sizeof buf));
            if (got <= 0) return false;
            n -= static_cast<size_t>(got);
        }
        char* more = mailimap_read_line(imap);
        if (!more) return false;
        line = more;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
}

// Sends IDLE and reads up to the continuation, taking in what comes first.
Result<void> startIdle(detail::Session& s, IdleUpdate& update) {
    // Needs a selected mailbox, as sel is used without a null check; both callers test selected()
    // first.
    auto* sel = s.imap->imap_selection_info;
    sel->sel_has_exists = 0;
    sel->sel_has_recent = 0;
    int rc = mailimap_send_current_tag(s.imap);
    if (rc != MAILIMAP_NO_ERROR) return s.failed(rc, "IDLE");
    if (mailstream_write(s.imap->imap_stream, "IDLE\r\n", 6) != 6 || mailstream_flush(s.imap->imap_stream) != 0)
        return s.failed(MAILIMAP_ERROR_STREAM, "IDLE");
    // Built after the send, so that it is the tag that went out. The space keeps tag 7 from
    // matching a line that begins with 71.
    std::string tag = std::to_string(s.imap->imap_tag) + " ";
    for (;;) {
        char* raw = mailimap_read_line(s.imap);
        if (!raw) return s.failed(MAILIMAP_ERROR_STREAM, "IDLE");
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The only successful way out. Later bytes may already sit in libetpan's read buffer, so
        // idle and idleNews look there as well as at the transport.
        if (line.starts_with("+")) return {};
        // A tagged answer here means that no IDLE is running, so even OK is an error. "7 NO not
        // now" gives the text "not now"; a bare "7 NO" gives "IDLE refused".
        if (line.starts_with(tag)) {
            std::string_view rest = std::string_view(line).substr(tag.size());
            bool bad = rest.size() >= 3 && equalsIgnoreCase(rest.substr(0, 3), "BAD");
            auto space = rest.find(' ');
            std::string text = space == std::string_view::npos ? "IDLE refused" : std::string(rest.substr(space + 1));
            return failCode(text, bad ? ErrorCode::Bad : ErrorCode::Refused);
        }
        if (!line.starts_with("* ")) {
            s.broken = true;
            return failCode("IDLE: could not parse the server's answer", ErrorCode::Bad);
        }
        if (!skipLiterals(s.imap, line)) return s.failed(MAILIMAP_ERROR_STREAM, "IDLE");
        std::string_view rest = std::string_view(line).substr(2);
        if (rest.size() >= 3 && equalsIgnoreCase(rest.substr(0, 3), "BYE")) {
            s.broken = true;
            // With no space after BYE, find returns npos and npos + 1 wraps to 0, so the message
            // shows the whole text.
            return failCode(fmt::format("IDLE: the server ended the session: {}", rest.substr(rest.find(' ') + 1)),
                            ErrorCode::Closed);
        }
        std::string_view word;
        uint32_t n = leadingNumber(rest, word);
        // Counts go into libetpan's selection info, which keeps selected() current and lets
        // collect pick them up after DONE. Expunges and flag changes go straight into update.
        if (equalsIgnoreCase(word, "EXISTS")) {
            sel->sel_exists = n;
            sel->sel_has_exists = 1;
        } else if (equalsIgnoreCase(word, "RECENT")) {
            sel->sel_recent = n;
            sel->sel_has_recent = 1;
        } else if (equalsIgnoreCase(word, "EXPUNGE")) {
            update.expunged.push_back(n);
            // An expunge takes one off the count, say from 10 to 9, without setting
            // sel_has_exists. The test keeps the unsigned count from wrapping below zero.
            if (sel->sel_exists > 0) --sel->sel_exists;
        } else if (equalsIgnoreCase(word, "FETCH")) {
            update.flagsChanged = true;
        }
    }
}

}  // namespace

// Blocks until there is news, a stop or a failure, renewing the IDLE command as needed. update
// lives across the renewals, so what each round takes in is kept.
Result<IdleUpdate> Client::idle(const IdleOptions& options) {
    if (!s_) return failCode("IDLE: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("IDLE"));
    if (!selected()) return failCode("IDLE: no mailbox selected", ErrorCode::Invalid);
    IdleUpdate update;
    // Takes a stop given before the wait began and uses it up, so that it ends this call and not
    // the next one too. No command is sent.
    if (s_->stopIdle.exchange(false)) {
        s_->transport.clearWake();
        update.stopped = true;
        return update;
    }
    if (!s_->hasCapability("IDLE")) return pollWithNoop(options);

    for (;;) {
        QM_TRY(startIdle(*s_, update));
        if (options.onIdling) options.onIdling();
        enum class Why { News, Stop, Restart } why;
        auto restartAt = Clock::now() + options.restartInterval;
        for (;;) {
            // Bytes libetpan already buffered with the continuation line.
            if (s_->imap->imap_stream->read_buffer_len > 0 ||
                (s_->transport.hasPending() && !s_->transport.onlyKeepAlivesPending())) {
                why = Why::News;
                break;
            }
            // Measured against a fixed deadline, so wake-ups cannot put off the renewal: with a 60
            // s interval, a wake-up after 20 s leaves 40 s. Less than a millisecond rounds down to
            // 0 and renews at once.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - Clock::now());
            if (left.count() <= 0) {
                why = Why::Restart;
                break;
            }
            auto w = s_->transport.waitForData(left);
            if (w == detail::Transport::Wait::Data) continue;
            if (w == detail::Transport::Wait::TimedOut) {
                why = Why::Restart;
                break;
            }
            if (w == detail::Transport::Wait::Woken) {
                if (s_->stopIdle.load()) {
                    why = Why::Stop;
                    break;
                }
                s_->transport.clearWake();
                continue;
            }
            s_->broken = true;
            return failCode(fmt::format("IDLE: {}", s_->transport.lastError()), ErrorCode::Closed);
        }
        // News, stop and renewal alike need DONE first: no other command may be sent during IDLE,
        // and libetpan parses the waiting news while it reads up to the tagged answer. Only then
        // can collect take it.
        int rc = mailimap_idle_done(s_->imap);
        if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "IDLE");
        collect(s_->imap, update);
        if (why == Why::Stop) {
            s_->stopIdle.store(false);
            s_->transport.clearWake();
            update.stopped = true;
            return update;
        }
        if (update.any()) return update;
        // A renewal, or chatter that changed nothing: idle on.
    }
}

// The wait split up for a caller that does its own waiting: beginIdle, then idleNews when socket()
// has data, then endIdle. This call still blocks until the server accepts, and it has no NOOP
// fallback.
Result<void> Client::beginIdle() {
    if (!s_) return failCode("IDLE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("IDLE"); !ok) return ok;
    if (!selected()) return failCode("IDLE: no mailbox selected", ErrorCode::Invalid);
    if (!s_->hasCapability("IDLE")) return failCode("IDLE: the server does not offer IDLE", ErrorCode::Unsupported);
    if (s_->idling) return failCode("IDLE: already idling", ErrorCode::Invalid);
    s_->idlePending = IdleUpdate{};
    if (auto started = startIdle(*s_, s_->idlePending); !started) return started;
    s_->idling = true;
    return {};
}

// Only says whether there is news; endIdle parses and returns it. What came before the
// continuation is tested first, as it has already been read and the socket would not signal it
// again.
Result<bool> Client::idleNews() {
    if (!s_ || !s_->idling) return failCode("IDLE: not idling", ErrorCode::Invalid);
    const auto* sel = s_->imap->imap_selection_info;
    if (s_->idlePending.any() || (sel && (sel->sel_has_exists || sel->sel_has_recent))) return true;
    if (!s_->transport.readAvailable()) {
        s_->broken = true;
        // With idling cleared, a later endIdle answers "not idling" and sends no DONE on a failed
        // connection.
        s_->idling = false;
        return failCode(fmt::format("IDLE: {}", s_->transport.lastError()), ErrorCode::Closed);
    }
    if (s_->imap->imap_stream->read_buffer_len > 0) return true;
    return s_->transport.hasPending() && !s_->transport.onlyKeepAlivesPending();
}

Result<IdleUpdate> Client::endIdle() {
    if (!s_ || !s_->idling) return failCode("IDLE: not idling", ErrorCode::Invalid);
    s_->idling = false;
    int rc = mailimap_idle_done(s_->imap);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "IDLE");
    IdleUpdate update = std::exchange(s_->idlePending, IdleUpdate{});
    // Appends to what startIdle took in, so expunges stay in the order the server sent them.
    collect(s_->imap, update);
    return update;
}

bool Client::idling() const { return s_ && s_->idling; }

int Client::socket() const { return s_ && !s_->broken ? s_->transport.fd() : -1; }

Result<IdleUpdate> Client::noopUpdate() {
    if (!s_) return failCode("NOOP: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("NOOP"); !ok) return std::unexpected(ok.error());
    if (auto* sel = s_->imap->imap_selection_info) {
        sel->sel_has_exists = 0;
        sel->sel_has_recent = 0;
    }
    int rc = mailimap_noop(s_->imap);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "NOOP");
    IdleUpdate update;
    collect(s_->imap, update);
    return update;
}

// A timeout and incoming data both lead to a NOOP, whose answer carries the news. An answer
// without news starts another wait, so the call returns only on news, a stop or a failure.
Result<IdleUpdate> Client::pollWithNoop(const IdleOptions& options) {
    IdleUpdate update;
    for (;;) {
        auto w = s_->transport.waitForData(options.pollInterval);
        if (w == detail::Transport::Wait::Failed) {
            s_->broken = true;
            return failCode(fmt::format("IDLE: {}", s_->transport.lastError()), ErrorCode::Closed);
        }
        if (w == detail::Transport::Wait::Woken) {
            if (s_->stopIdle.exchange(false)) {
                s_->transport.clearWake();
                update.stopped = true;
                return update;
            }
            s_->transport.clearWake();
            continue;
        }
        if (auto* sel = s_->imap->imap_selection_info) {
            sel->sel_has_exists = 0;
            sel->sel_has_recent = 0;
        }
        int rc = mailimap_noop(s_->imap);
        if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "NOOP");
        collect(s_->imap, update);
        if (update.any()) return update;
    }
}

}  // namespace quillmar::imap
