#include "sync/strategies.h"

#include "db/handle.h"
#include "db/sync_import.h"
#include "platform/log.h"
#include "sync/ingest.h"
#include "sync/new_mail.h"
#include "sync/progress.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::sync {

namespace {

std::string copyOf(std::string_view v) { return std::string(v); }

// A position written on the way (a checkpoint, or what came before a failed
// fetch): a failure is logged and the sync goes on, as the next run starts
// from the last position that was written.
void keepPosition(const std::string& user, const std::string& folder, const Result<void>& written,
                  std::string_view what = "checkpoint") {
    if (!written) log::line("[sync] {}: {} {} error: {}", user, folder, what, written.error().message);
}

// A fetch that failed part way: logged under the strategy's name for it,
// what arrived before the failure kept, and the failure answered.
Result<void> fetchFailed(const std::string& user, const std::string& folder, std::string_view fetchName, const Error& e,
                         const std::function<Result<void>()>& keep, std::string_view keepName = "checkpoint") {
    log::line("[sync] {}: {} {}: {}", user, folder, fetchName, e.message);
    if (keep) keepPosition(user, folder, keep(), keepName);
    return failWith("fetch " + folder + ": ", e);
}

// Deselects the folder whatever way the strategy leaves.
struct CloseGuard {
    imap::Client& c;
    bool armed = true;
    ~CloseGuard() {
        if (armed && c.connected()) (void)c.close();
    }
};

// The running values of one FETCH. Messages come in ascending UID order, so
// every UID below the lowest failed one was stored.
struct FetchRun {
    int64_t handled = 0;
    int64_t highest = 0;
    std::optional<int64_t> lowest;
    std::optional<int64_t> minFailed;
    std::optional<int64_t> maxFailed;
    // A UID came below one before it: the running values say nothing of the
    // UIDs between them.
    bool outOfOrder = false;
    int64_t last = 0;

    // The highest UID up to which every message is stored.
    int64_t safeHighest() const { return minFailed ? std::min(highest, *minFailed - 1) : highest; }
};

using AfterMessage = std::function<void(FetchRun&)>;

// Hands fetched chunks from the FETCH's thread to the ingesting one: while
// one chunk is stored, the next waits here and the one after it is read and
// prepared, so the server, the parser and the preparation work ahead and at
// most three chunks are held.
class ChunkQueue {
public:
    // False once the taker has stopped: the FETCH should end.
    bool put(PreparedChunk&& chunk) {
        std::vector<PreparedChunk> spent;  // freed below, outside the lock
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !slot_ || stopped_; });
        if (stopped_) return false;
        slot_ = std::move(chunk);
        spent.swap(spent_);
        cv_.notify_all();
        lock.unlock();
        return true;
    }
    // A stored chunk goes back to the FETCH's thread to be freed there (its
    // texts are thousands of allocations) while the next one is stored; once
    // the FETCH has ended it is freed here.
    void giveBack(PreparedChunk spent) {
        std::lock_guard lock(mu_);
        if (!closed_) spent_.push_back(std::move(spent));
    }
    // The next chunk, or none when the FETCH has ended.
    std::optional<PreparedChunk> take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slot_ || closed_; });
        auto out = std::exchange(slot_, std::nullopt);
        cv_.notify_all();
        return out;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<PreparedChunk> slot_;
    std::vector<PreparedChunk> spent_;
    bool closed_ = false, stopped_ = false;
};

// Ingests every fetched message; returns the FETCH's own result. The FETCH
// runs on a thread of its own, which alone uses the connection until it ends.
Result<uint32_t> fetchInto(const EngineContext& engine, imap::Client& c, bool byUid, const imap::SequenceSet& set,
                           std::string_view email, std::string_view mailbox, FetchRun& run, const AfterMessage& after) {
    auto& tracker = *engine.progress;
    const std::string user = copyOf(email), folder = copyOf(mailbox);
    ChunkQueue queue;
    Result<uint32_t> fetched = 0u;
    // Flag changes of other clients reported during the fetch; read on this
    // thread once the fetcher has been joined.
    std::vector<uint32_t> flagNews;
    std::thread fetcher([&] {
        imap::FetchOptions opts;
        opts.chunkSize = fetchChunkSize;
        opts.onFlagNews = [&](const imap::FetchedMessage& news) { flagNews.push_back(news.seq); };
        const auto items = imap::FetchItems::headers();
        auto sink = [&](std::vector<imap::FetchedMessage>& chunk) {
            return queue.put(prepareMessageChunk(user, folder, std::move(chunk)));
        };
        fetched = byUid ? c.uidFetch(set, items, sink, opts) : c.fetch(set, items, sink, opts);
        queue.close();
    });
    // Whatever way this returns, the FETCH ends and its thread is joined.
    struct Join {
        ChunkQueue& queue;
        std::thread& fetcher;
        ~Join() {
            queue.stop();
            if (fetcher.joinable()) fetcher.join();
        }
    } join{queue, fetcher};

    while (auto chunk = queue.take()) {
        // The chunk is committed before any of it counts: a checkpoint
        // written below never covers a message that is not stored.
        auto results = processPreparedChunk(*engine.locks, email, mailbox, *chunk);
        // An open list shows a batch once it is stored; the first
        // synchronisation of a large mailbox is many such batches.
        const auto stored = std::count_if(results.begin(), results.end(), [](const auto& r) { return bool(r); });
        if (stored > 0 && engine.events)
            engine.events->publish(user, "sync_progress", syncProgressPayload(user, stored));
        for (size_t i = 0; i < chunk->messages.size(); ++i) {
            const auto uid = static_cast<int64_t>(chunk->messages[i].uid);
            if (const auto& r = results[i]; !r) {
                log::line("[sync] {}: {} error processing message uid={}: {}", user, folder, uid, r.error().message);
                if (uid > 0) {
                    run.minFailed = run.minFailed ? std::min(*run.minFailed, uid) : uid;
                    run.maxFailed = run.maxFailed ? std::max(*run.maxFailed, uid) : uid;
                }
            }
            tracker.increment(user, folder);
            if (uid > 0 && uid < run.last) run.outOfOrder = true;
            if (uid > 0) run.last = uid;
            ++run.handled;
            if (uid > run.highest) run.highest = uid;
            if (uid > 0 && (!run.lowest || uid < *run.lowest)) run.lowest = uid;
            if (after) after(run);
        }
        queue.giveBack(std::move(*chunk));
    }
    fetcher.join();
    // Every chunk is stored: the news is newer than what was fetched of it.
    if (fetched) applyFlagNews(c, email, mailbox, std::move(flagNews));
    return fetched;
}

std::optional<int64_t> markerBelow(const std::optional<int64_t>& lowest) {
    if (lowest && *lowest > 1) return *lowest - 1;
    return std::nullopt;
}

imap::SequenceSet uidRange(int64_t first, int64_t last) {
    return imap::SequenceSet::range(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
}

// The newest page of the selected folder of `exists` messages, stored; the
// position is left with the gap below the page (see strategies.h). A message
// of the page that was not stored falls into the gap and comes again with
// the older mail; what a failed fetch did not bring lies above the gap,
// unmapped, and a resumed run fetches it.
struct NewestPage {
    FetchRun run;
    int64_t gapTop = 0;  // the highest UID still to come below the page
};

Result<NewestPage> storeNewestPageOf(const EngineContext& engine, sql::Queryable& q, imap::Client& c,
                                     std::string_view email, std::string_view mailboxPath, uint32_t exists,
                                     int64_t uidNext, int64_t uidValidity) {
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    NewestPage out;
    auto& page = out.run;
    const auto pageSet = imap::SequenceSet::range(exists - newestPageSize + 1, exists);
    auto pf = fetchInto(engine, c, false, pageSet, email, mailboxPath, page, nullptr);
    out.gapTop = page.maxFailed ? *page.maxFailed : page.lowest ? *page.lowest - 1 : uidNext - 1;
    if (page.handled > 0 && out.gapTop > 0)
        keepPosition(user, folder, db::upsertSyncStateFull(q, email, mailboxPath, 0, out.gapTop, uidValidity));
    if (!pf) return std::unexpected(fetchFailed(user, folder, "Fetch error", pf.error(), nullptr).error());
    log::line("[sync] {}: {} newest {} messages stored first (UID {}:{})", user, folder, page.handled,
              page.lowest.value_or(0), page.highest);
    return out;
}

// The first sync of a folder larger than a list page, on the folder selected
// with `exists` messages: the newest page is stored first, so that the list's
// first screen is the top of the folder, then everything below it in
// ascending order. The highest UID stays below the page until the older mail
// is in.
Result<void> freshNewestFirst(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                              std::string_view mailboxPath, uint32_t exists, int64_t uidNext, int64_t totalMessages,
                              int64_t uidValidity) {
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    QM_TRY_ASSIGN(auto newest, storeNewestPageOf(engine, q, c, email, mailboxPath, exists, uidNext, uidValidity));
    const FetchRun& page = newest.run;
    const int64_t gapTop = newest.gapTop;
    auto keepGap = [&](int64_t upTo) {
        return db::upsertSyncStateFull(q, email, mailboxPath, upTo, gapTop, uidValidity);
    };

    FetchRun older;
    older.handled = page.handled;  // checkpoints count the folder's messages
    // Every UID up to the running highest is stored while the fetch comes in
    // ascending order; the gap's top itself is reached only at the end.
    auto olderPosition = [&](const FetchRun& r) -> std::optional<int64_t> {
        const int64_t upTo = r.safeHighest();
        if (r.outOfOrder || upTo <= 0 || upTo >= gapTop) return std::nullopt;
        return upTo;
    };
    auto checkpoint = [&](FetchRun& r) {
        if (r.handled % checkpointInterval != 0) return;
        const auto upTo = olderPosition(r);
        if (!upTo) return;
        keepPosition(user, folder, keepGap(*upTo));
        log::line("[sync] {}: {} checkpoint at {}/{} (highest={}, lowest_unsynced={})", user, folder, r.handled,
                  totalMessages, *upTo, gapTop);
    };
    if (gapTop > 0) {
        auto f = fetchInto(engine, c, true, uidRange(1, gapTop), email, mailboxPath, older, checkpoint);
        if (!f)
            return fetchFailed(user, folder, "Fetch error", f.error(), [&]() -> Result<void> {
                if (auto upTo = olderPosition(older)) return keepGap(*upTo);
                return {};
            });
    }
    tracker.setPhase(user, folder, "done");
    tracker.setSyncedToTotal(user, folder);
    // A message not stored holds the position before it; the next run goes on
    // from there, finding the ones after it already stored.
    const int64_t highest = older.minFailed ? older.safeHighest() : std::max(page.highest, older.highest);
    if (auto w = db::upsertSyncStateFull(q, email, mailboxPath, highest, std::nullopt, uidValidity); !w) return w;
    log::line("[sync] {}: {} complete — synced {} message headers (highest_uid={})", user, folder, older.handled,
              highest);
    return {};
}

// A first sync resumed from a gap: every UID up to `upTo` is stored, the
// ones up to `gapTop` are still to come, and above it the folder's current
// mappings say what is stored. Phase 1 fills the gap in ascending order,
// phase 2 fetches what lies above it and is not mapped.
Result<void> resumeGap(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                       std::string_view mailboxPath, int64_t upTo, int64_t gapTop, int64_t uidNext,
                       int64_t uidValidity) {
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    log::line("[sync] {}: {} phase 1 — filling older messages (UID {}:{})", user, folder, upTo + 1, gapTop);
    if (auto sel = c.examine(mailboxPath); !sel) return failWith("select " + folder + ": ", sel.error());
    CloseGuard guard{c};
    // A first sync still under way, most often the inbox's after its newest page.
    tracker.setPhase(user, folder, "syncing");

    auto keepGap = [&](int64_t storedUpTo, int64_t top) {
        return db::upsertSyncStateFull(q, email, mailboxPath, storedUpTo, top, uidValidity);
    };
    // Phase 1 stores nothing above the gap: what is mapped there now is what
    // phase 2 leaves out, and counts as synchronised from the start.
    auto mapped = db::getCurrentMailboxUIDsAbove(q, email, mailboxPath, gapTop);
    if (!mapped) return failWith("read mappings " + folder + ": ", mapped.error());
    for (const int64_t uid : *mapped)
        if (uid < uidNext) tracker.increment(user, folder);
    FetchRun p1;
    p1.highest = upTo;
    auto p1Position = [&](const FetchRun& r) -> std::optional<int64_t> {
        const int64_t at = r.safeHighest();
        if (r.outOfOrder || at <= upTo || at >= gapTop) return std::nullopt;
        return at;
    };
    auto checkpoint = [&](FetchRun& r) {
        if (r.handled % checkpointInterval != 0) return;
        const auto at = p1Position(r);
        if (!at) return;
        keepPosition(user, folder, keepGap(*at, gapTop), "resume checkpoint");
        log::line("[sync] {}: {} resume checkpoint — {} older messages (highest={}, lowest_unsynced={})", user, folder,
                  r.handled, *at, gapTop);
    };
    auto f1 = fetchInto(engine, c, true, uidRange(upTo + 1, gapTop), email, mailboxPath, p1, checkpoint);
    if (!f1)
        return fetchFailed(
            user, folder, "phase1 UidFetch error", f1.error(),
            [&]() -> Result<void> {
                if (auto at = p1Position(p1)) return keepGap(*at, gapTop);
                return {};
            },
            "resume checkpoint");

    // The gap is filled but for the messages phase 1 could not store: the
    // position that says so, should phase 2 not end cleanly.
    auto afterPhase1 = [&]() -> std::pair<int64_t, int64_t> {
        if (p1.minFailed) return {*p1.minFailed - 1, *p1.maxFailed};
        return {gapTop - 1, gapTop};
    };
    imap::SequenceSet missing;
    int64_t next = gapTop + 1;
    const int64_t last = uidNext - 1;
    for (const int64_t uid : *mapped) {
        if (uid > last) break;
        if (uid > next) missing.ranges.emplace_back(static_cast<uint32_t>(next), static_cast<uint32_t>(uid - 1));
        next = uid + 1;
    }
    if (next <= last) missing.ranges.emplace_back(static_cast<uint32_t>(next), static_cast<uint32_t>(last));

    FetchRun p2;
    if (!missing.empty()) {
        log::line("[sync] {}: {} phase 2 — fetching new messages (UID {})", user, folder, missing.toString());
        if (auto sel = c.examine(mailboxPath); !sel) return failWith("select " + folder + " (phase2): ", sel.error());
        auto f2 = fetchInto(engine, c, true, missing, email, mailboxPath, p2, nullptr);
        // What phase 2 did not store stays unmapped above the gap, and the
        // next run asks for it again.
        if (!f2)
            return fetchFailed(
                user, folder, "phase2 UidFetch error", f2.error(),
                [&] {
                    auto [at, top] = afterPhase1();
                    return keepGap(at, top);
                },
                "resume checkpoint");
        log::line("[sync] {}: {} phase 2 — {} new messages", user, folder, p2.handled);
        guard.armed = false;
        (void)c.close();
    }
    tracker.setPhase(user, folder, "done");
    Result<void> w;
    if (p1.minFailed) {
        auto [at, top] = afterPhase1();
        w = keepGap(at, top);
    } else if (p2.minFailed) {
        // Everything below it is stored (phase 2 comes in ascending order):
        // the next run goes on from it, as after a fresh sync.
        w = db::upsertSyncStateFull(q, email, mailboxPath, *p2.minFailed - 1, std::nullopt, uidValidity);
    } else {
        int64_t top = std::max(p1.highest, p2.highest);
        if (!mapped->empty()) top = std::max(top, mapped->back());
        w = db::upsertSyncStateFull(q, email, mailboxPath, top, std::nullopt, uidValidity);
    }
    if (!w) return w;
    log::line("[sync] {}: {} resume complete — {} older messages filled", user, folder, p1.handled);
    return {};
}

}  // namespace

Result<void> syncMailbox(const EngineContext& engine, imap::Client& c, std::string_view email,
                         std::string_view mailboxPath) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    log::line("[sync] {}: syncing mailbox {}", user, folder);

    auto st = c.status(mailboxPath, imap::StatusItems{});
    if (!st) return failWith("status " + folder + ": ", st.error());
    const int64_t messages = st->messages.value_or(0);
    if (messages == 0) {
        log::line("[sync] {}: {} empty, skipping", user, folder);
        tracker.addMailbox(user, folder, 0);
        tracker.setPhase(user, folder, "done");
        return {};
    }
    int64_t uidNext = st->uidNext.value_or(0);
    if (uidNext == 0) uidNext = 1;
    const int64_t uidValidity = st->uidValidity.value_or(0);
    log::line("[sync] {}: {} has {} messages, uidNext={}, uidValidity={}", user, folder, messages, uidNext,
              uidValidity);
    tracker.addMailbox(user, folder, messages);
    tracker.setUserPhase(user, "syncing");

    auto stored = db::getSyncStateForMailbox(*pool, email, mailboxPath);
    if (!stored) return failWith("get sync_state: ", stored.error());
    std::optional<models::SyncState> state = *stored;
    if (state && state->uidValidity.value_or(0) != 0 && uidValidity != 0 && *state->uidValidity != uidValidity) {
        log::line("[sync] {}: {} UID validity changed ({} -> {}), re-syncing", user, folder, *state->uidValidity,
                  uidValidity);
        // A new UIDVALIDITY gives the old UIDs to other messages: the folder's old
        // mappings must stop being current before anything acts on them again.
        if (auto r = db::demoteFolderMappings(*pool, email, mailboxPath); !r)
            return failWith("demote mappings " + folder + ": ", r.error());
        state.reset();
    }

    Result<void> r;
    if (state && !state->lowestUnsyncedUID && state->highestUID > 0) {
        log::line("[sync] {}: {} incremental sync from UID {}", user, folder, state->highestUID + 1);
        r = incrementalSync(engine, *pool, c, email, mailboxPath, state->highestUID, uidNext, uidValidity);
    } else if (state && state->lowestUnsyncedUID && *state->lowestUnsyncedUID > 0) {
        log::line("[sync] {}: {} resuming from checkpoint, filling older from UID {}", user, folder,
                  *state->lowestUnsyncedUID);
        r = resumeSync(engine, *pool, c, email, mailboxPath, state->highestUID, *state->lowestUnsyncedUID, uidNext,
                       uidValidity);
    } else {
        log::line("[sync] {}: {} fresh sync, starting from newest", user, folder);
        r = freshSync(engine, *pool, c, email, mailboxPath, uidNext, messages, uidValidity);
    }
    if (!r) return r;

    if (auto v = verifyMailboxCount(*pool, c, email, mailboxPath); !v)
        log::line("[sync] {}: {} count verification failed: {}", user, folder, v.error().message);
    return {};
}

Result<void> incrementalSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                             std::string_view mailboxPath, int64_t highestUID, int64_t uidNext, int64_t uidValidity) {
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    if (highestUID >= uidNext - 1) {
        log::line("[sync] {}: {} already up to date", user, folder);
        tracker.setSyncedToTotal(user, folder);
        tracker.setPhase(user, folder, "done");
        return db::upsertSyncStateFull(q, email, mailboxPath, highestUID, std::nullopt, uidValidity);
    }
    if (auto sel = c.examine(mailboxPath); !sel) return failWith("select " + folder + ": ", sel.error());
    CloseGuard guard{c};
    tracker.setPhase(user, folder, "syncing");

    FetchRun run;
    run.highest = highestUID;
    auto checkpoint = [&](FetchRun& r) {
        if (r.handled % checkpointInterval != 0) return;
        keepPosition(user, folder,
                     db::upsertSyncStateFull(q, email, mailboxPath, r.safeHighest(), std::nullopt, uidValidity));
        log::line("[sync] {}: {} incremental checkpoint at {} messages (uid={})", user, folder, r.handled,
                  r.safeHighest());
    };
    auto f = fetchInto(engine, c, true, uidRange(highestUID + 1, uidNext - 1), email, mailboxPath, run, checkpoint);
    if (!f)
        return fetchFailed(user, folder, "UidFetch error (may be empty range)", f.error(), [&] {
            return db::upsertSyncStateFull(q, email, mailboxPath, run.safeHighest(), std::nullopt, uidValidity);
        });
    tracker.setPhase(user, folder, "done");
    tracker.setSyncedToTotal(user, folder);
    if (auto w = db::upsertSyncStateFull(q, email, mailboxPath, run.safeHighest(), std::nullopt, uidValidity); !w)
        return w;
    log::line("[sync] {}: {} incremental sync done — {} new messages", user, folder, run.handled);
    return {};
}

Result<void> freshSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                       std::string_view mailboxPath, int64_t uidNext, int64_t totalMessages, int64_t uidValidity) {
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    std::optional<int64_t> opening;
    if (uidNext - 1 > 0) opening = uidNext - 1;
    if (auto w = db::upsertSyncStateFull(q, email, mailboxPath, 0, opening, uidValidity); !w) return w;
    auto sel = c.examine(mailboxPath);
    if (!sel) return failWith("select " + folder + ": ", sel.error());
    CloseGuard guard{c};
    log::line("[sync] {}: {} fetching headers for {} messages...", user, folder, totalMessages);
    tracker.setPhase(user, folder, "syncing");
    if (sel->exists > newestPageSize)
        return freshNewestFirst(engine, q, c, email, mailboxPath, sel->exists, uidNext, totalMessages, uidValidity);

    FetchRun run;
    auto write = [&](const FetchRun& r) {
        return db::upsertSyncStateFull(q, email, mailboxPath, r.safeHighest(), markerBelow(r.lowest), uidValidity);
    };
    auto checkpoint = [&](FetchRun& r) {
        if (r.handled % checkpointInterval != 0) return;
        keepPosition(user, folder, write(r));
        log::line("[sync] {}: {} checkpoint at {}/{} (highest={}, lowest_unsynced={})", user, folder, r.handled,
                  totalMessages, r.safeHighest(), markerBelow(r.lowest).value_or(0));
    };
    auto f = fetchInto(engine, c, false, imap::SequenceSet::all(), email, mailboxPath, run, checkpoint);
    // Only what arrived before a failure counts; with nothing, the opening write stands.
    if (!f)
        return fetchFailed(user, folder, "Fetch error", f.error(),
                           run.handled > 0 ? std::function<Result<void>()>([&] { return write(run); }) : nullptr);
    tracker.setPhase(user, folder, "done");
    tracker.setSyncedToTotal(user, folder);
    // The whole folder came: nothing below the first message is missing.
    if (auto w = db::upsertSyncStateFull(q, email, mailboxPath, run.safeHighest(), std::nullopt, uidValidity); !w)
        return w;
    log::line("[sync] {}: {} complete — synced {} message headers (highest_uid={})", user, folder, run.handled,
              run.safeHighest());
    return {};
}

Result<void> storeNewestPage(const EngineContext& engine, imap::Client& c, std::string_view email,
                             std::string_view mailboxPath) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    QM_TRY_ASSIGN(auto stored, db::getSyncStateForMailbox(*pool, email, mailboxPath));
    if (stored) return {};
    QM_TRY_ASSIGN(auto st, c.status(mailboxPath, imap::StatusItems{}));
    const int64_t messages = st.messages.value_or(0);
    if (messages <= static_cast<int64_t>(newestPageSize)) return {};
    const int64_t uidNext = std::max<int64_t>(st.uidNext.value_or(0), 1);
    const int64_t uidValidity = st.uidValidity.value_or(0);
    // The opening write of a fresh sync: should the page not be stored, the
    // folder's own sync starts over it.
    QM_TRY(db::upsertSyncStateFull(*pool, email, mailboxPath, 0, uidNext - 1, uidValidity));
    QM_TRY_ASSIGN(auto sel, c.examine(mailboxPath));
    CloseGuard guard{c};
    if (sel.exists <= newestPageSize) return {};
    engine.progress->addMailbox(user, folder, messages);
    engine.progress->setPhase(user, folder, "syncing");
    QM_TRY(storeNewestPageOf(engine, *pool, c, email, mailboxPath, sel.exists, uidNext, uidValidity));
    return {};
}

Result<void> resumeSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                        std::string_view mailboxPath, int64_t highestUID, int64_t lowestUnsyncedUID, int64_t uidNext,
                        int64_t uidValidity) {
    if (highestUID < lowestUnsyncedUID)
        return resumeGap(engine, q, c, email, mailboxPath, highestUID, lowestUnsyncedUID, uidNext, uidValidity);
    const std::string user = copyOf(email), folder = copyOf(mailboxPath);
    auto& tracker = *engine.progress;
    log::line("[sync] {}: {} phase 1 — filling older messages (UID 1:{})", user, folder, lowestUnsyncedUID);
    if (auto sel = c.examine(mailboxPath); !sel) return failWith("select " + folder + ": ", sel.error());
    CloseGuard guard{c};

    // Phase 1 comes in ascending UID order, so the marker cannot move down
    // before phase 1 is complete. What it can say is that every UID up to
    // the running highest is stored: once that is at or above the stored
    // highest UID, everything left to fetch lies above it, and the position
    // becomes that highest UID with no marker. An interrupted run then goes
    // on from there instead of from UID 1.
    FetchRun p1;
    auto checkpoint = [&](FetchRun& r) {
        if (r.handled % checkpointInterval != 0 || r.outOfOrder) return;
        const int64_t upTo = r.safeHighest();
        if (upTo <= 0 || upTo < highestUID) return;
        keepPosition(user, folder, db::upsertSyncStateFull(q, email, mailboxPath, upTo, std::nullopt, uidValidity),
                     "resume checkpoint");
        log::line("[sync] {}: {} resume checkpoint — {} older messages (highest={}, lowest_unsynced=none)", user,
                  folder, r.handled, upTo);
    };
    auto f1 = fetchInto(engine, c, true, uidRange(1, lowestUnsyncedUID), email, mailboxPath, p1, checkpoint);
    if (!f1) return fetchFailed(user, folder, "phase1 UidFetch error", f1.error(), nullptr);
    // A message of phase 1 that was not stored keeps the marker at or above it.
    const std::optional<int64_t> marker = p1.maxFailed;

    FetchRun p2;
    p2.highest = highestUID;
    if (highestUID < uidNext - 1) {
        log::line("[sync] {}: {} phase 2 — fetching new messages (UID {}:{})", user, folder, highestUID + 1,
                  uidNext - 1);
        if (auto sel = c.examine(mailboxPath); !sel) return failWith("select " + folder + " (phase2): ", sel.error());
        auto f2 = fetchInto(engine, c, true, uidRange(highestUID + 1, uidNext - 1), email, mailboxPath, p2, nullptr);
        if (!f2)
            return fetchFailed(
                user, folder, "phase2 UidFetch error", f2.error(),
                [&] { return db::upsertSyncStateFull(q, email, mailboxPath, p2.safeHighest(), marker, uidValidity); },
                "resume checkpoint");
        log::line("[sync] {}: {} phase 2 — {} new messages", user, folder, p2.handled);
        guard.armed = false;
        (void)c.close();
    }
    tracker.setPhase(user, folder, "done");
    if (auto w = db::upsertSyncStateFull(q, email, mailboxPath, p2.safeHighest(), marker, uidValidity); !w) return w;
    log::line("[sync] {}: {} resume complete — {} older messages filled", user, folder, p1.handled);
    return {};
}

Result<void> verifyMailboxCount(sql::Queryable& q, imap::Client& c, std::string_view email,
                                std::string_view mailboxPath) {
    imap::StatusItems items;
    items.uidNext = false;
    items.uidValidity = false;
    QM_TRY_ASSIGN(auto st, c.status(mailboxPath, items));
    if (st.messages && *st.messages > 0) {
        QM_TRY_ASSIGN(auto n, db::getMessageMailboxCount(q, email, mailboxPath));
        const int64_t server = *st.messages;
        if (server == n) log::line("[sync] {}: {} count matches IMAP ({})", copyOf(email), copyOf(mailboxPath), server);
        else
            log::line("[sync] {}: {} count mismatch: IMAP={}, DB={} (diff={})", copyOf(email), copyOf(mailboxPath),
                      server, n, server - n);
    }
    return {};
}

}  // namespace quillmar::sync
