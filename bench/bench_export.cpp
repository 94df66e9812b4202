// The mailbox export and import of a generated account (a tenth of its
// messages with bodies of the bench_mime shape) against raw sqlite3 doing the
// same rows:
// the export file written by exportMailbox against a minimal writer into a
// file of the same schema, then the import of that file into a fresh
// database against raw inserts of the same rows. The run stops unless the
// two export files hold the same rows and the two databases the same
// numbers of rows. Then the peak anonymous memory growth of export and
// import together at 10,000 and at 100,000 messages, in child processes.
//
//   bench_export [messages]     (default 10000; 100000 is the full data set,
//                                about four times the five minutes a run may take)
#include "db/connect.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "db/users.h"
#include "harness.h"
#include "mailexport/export.h"
#include "mailexport/format.h"
#include "mailexport/import.h"
#include "raw_sqlite.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmar;
// The account that is exported; kTarget is the one imported into. Both are pasted into SQL text in
// places, so neither may hold a quote.
constexpr const char* kOwner = "bench@example.test";
constexpr const char* kTarget = "fresh@example.test";
// The same server name goes into both exports and into the import's options.
constexpr const char* kServer = "imap.example.test:993";

// A raw connection that closes itself and stops the run on any error it checks. Statements from
// prepare belong to the caller. Copying a Raw would close one handle twice, so it is built in
// place and passed by reference.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) bench::die("open " + path);
        // The program's pool may have the same file open, so a held lock is waited for, up to 10
        // seconds, instead of failing at once.
        sqlite3_busy_timeout(db, 10000);
    }
    ~Raw() { sqlite3_close_v2(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            bench::die(sql.substr(0, 60) + ": " + (err ? err : "?"));
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            bench::die(sql.substr(0, 60) + ": " + sqlite3_errmsg(db));
        return s;
    }
    // For statements that return no rows. The reset makes the statement ready for new bindings but
    // keeps the old ones, so a caller must bind again each parameter that changes, NULL included.
    void step(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) bench::die(std::string("step: ") + sqlite3_errmsg(db));
        sqlite3_reset(s);
    }
};

// Prose of `n` bytes from a fixed word list, as bench_mime writes it.
std::string prose(std::mt19937_64& rng, size_t n) {
    // Sixteen entries, to match the rng() % 16 below.
    static const char* words[] = {"report", "quarterly", "meeting", "garden", "invoice", "travel", "project", "review",
                                  "budget", "schedule",  "the",     "and",    "of",      "for",    "with",    "team"};
    std::string out;
    out.reserve(n + 16);
    // Adds whole words until n is reached, then cuts the rest, so the last word may be broken off.
    // The longest word with its ending is 11 bytes, so the overshoot fits in the 16 spare bytes
    // reserved.
    while (out.size() < n) {
        out += words[rng() % 16];
        out += (rng() % 12 == 0) ? ".\n" : " ";
    }
    out.resize(n);
    return out;
}

// The account in the program's own schema (made by db::connect), written by
// raw statements: labels, messages (a tenth with bodies), flags, links and
// folder mappings; the counters recounted after. The source account's
// trigram index is left empty, as the export never reads it: filling it took
// most of the generation. The next connect to the file makes its trigger
// again, so what an import writes there is indexed.
void generate(const std::string& dbPath, int count) {
    // Connecting creates the tables the raw statements need. The pool is still open on return:
    // main goes on to use it, while memoryGrowth closes it.
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dbPath;
    bench::must(db::connect(cfg), "connect");
    auto pool = db::poolIfConnected();
    bench::must(pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner}), "user");
    bench::must(pool->exec("INSERT INTO users (email) VALUES (?)", {kTarget}), "user");
    bench::must(pool->exec("INSERT INTO mailbox_counts (email) VALUES (?)", {kOwner}), "counts");
    bench::must(pool->exec("INSERT INTO mailbox_counts (email) VALUES (?)", {kTarget}), "counts");
    // The links below find their label by slug, and a slug without a label inserts no row and
    // raises no error, so the labels have to exist first.
    bench::must(db::ensureSystemLabels(*pool, kOwner), "system labels");
    {
        // The block closes the raw connection before the counters are recounted through the pool.
        Raw raw(dbPath);
        // There is no IF EXISTS, so a renamed trigger stops the run here instead of quietly
        // indexing each generated message.
        raw.exec("DROP TRIGGER messages_text_insert");
        raw.exec("BEGIN");
        // Slugs label-0 to label-19, which the message loop picks with i % 20.
        for (int l = 0; l < 20; ++l)
            raw.exec("INSERT INTO labels (email, name, slug, color, sort_order) VALUES ('" + std::string(kOwner) +
                     "', 'Label " + std::to_string(l) + "', 'label-" + std::to_string(l) + "', '#6366f1', " +
                     std::to_string(l) + ")");
        // The highest uid equals count because message i gets uid i below. A uid_validity that is
        // not NULL gives the mailbox_state copy a row to carry.
        raw.exec("INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES ('" + std::string(kOwner) +
                 "', 'INBOX', " + std::to_string(count) + ", 42)");
        raw.exec("COMMIT");
        // Twelve parameters, not fourteen: the two address lists are literals, so the date after
        // them is parameter 7.
        auto* msg = raw.prepare(
            "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
            "cc_address, date, size, has_attachments, body_text, body_html, internal_date) "
            "VALUES (?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, ?, ?, ?)");
        auto* flags = raw.prepare(
            "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, 0)");
        auto* link = raw.prepare(
            "INSERT INTO message_labels (email, message_id, label_id) SELECT ?, ?, id FROM labels WHERE email = ? "
            "AND slug = ?");
        auto* map = raw.prepare(
            "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, 'INBOX', ?, 1)");
        // A fixed seed, so that an account of a given size has the same bodies on each run.
        std::mt19937_64 rng(20261217);
        raw.exec("BEGIN");
        for (int i = 1; i <= count; ++i) {
            const std::string id = "<bench" + std::to_string(i) + "@example.test>";
            const std::string subject = "Message " + std::to_string(i);
            const std::string from = "s" + std::to_string(i % 97) + "@example.test";
            const std::string date = "2024-01-01T10:00:00Z";
            sqlite3_bind_text(msg, 1, kOwner, -1, SQLITE_STATIC);
            sqlite3_bind_text(msg, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            // The message's own id also serves as its thread id, so each message is a thread of
            // one.
            sqlite3_bind_text(msg, 3, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(msg, 4, subject.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(msg, 5, from.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(msg, 6, "Sender", -1, SQLITE_STATIC);
            sqlite3_bind_text(msg, 7, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(msg, 11, 0);
            std::string text, html;
            if (i % 10 == 0) {
                // bench_mime's messages without attachments: 10 to 200 KB, log-uniform, half text, half HTML.
                const double lo = std::log(10240.0), hi = std::log(204800.0);
                // Evenly spread on a log scale: a draw of 5000 lands halfway between the
                // logarithms, at about 45,800 bytes, of which the text gets half, some 22,900. An
                // even spread on a plain scale would make most bodies large.
                const auto total = size_t(std::exp(lo + (hi - lo) * double(rng() % 10000) / 10000.0));
                text = prose(rng, total / 2);
                html = "<html><body><p>" + text + "</p></body></html>";
                // Not copied by SQLite: text and html outlive the step later in this same pass,
                // and the next pass binds both parameters anew before it steps.
                sqlite3_bind_text(msg, 10, text.c_str(), int(text.size()), SQLITE_STATIC);
                sqlite3_bind_text(msg, 11, html.c_str(), int(html.size()), SQLITE_STATIC);
                sqlite3_bind_int64(msg, 8, int64_t(total));
            } else {
                // Bindings survive the reset, so without these NULLs message 11 would still point
                // at the body of message 10, whose strings are gone.
                sqlite3_bind_null(msg, 10);
                sqlite3_bind_null(msg, 11);
                sqlite3_bind_int64(msg, 8, 2000 + i % 5000);
            }
            sqlite3_bind_int(msg, 9, i % 7 == 0);
            sqlite3_bind_text(msg, 12, date.c_str(), -1, SQLITE_TRANSIENT);
            raw.step(msg);
            // Read before the next insert, since the flags row would replace the connection's last
            // rowid.
            const int64_t rowid = sqlite3_last_insert_rowid(raw.db);
            sqlite3_bind_text(flags, 1, kOwner, -1, SQLITE_STATIC);
            sqlite3_bind_int64(flags, 2, rowid);
            // Two of three messages are read, and one in eleven is starred.
            sqlite3_bind_int(flags, 3, i % 3 != 0);
            sqlite3_bind_int(flags, 4, i % 11 == 0);
            raw.step(flags);
            // Two links for each message, the inbox and one of the twenty labels: message 45 gets
            // inbox and label-5.
            for (const auto& slug : {std::string("inbox"), "label-" + std::to_string(i % 20)}) {
                sqlite3_bind_text(link, 1, kOwner, -1, SQLITE_STATIC);
                sqlite3_bind_int64(link, 2, rowid);
                sqlite3_bind_text(link, 3, kOwner, -1, SQLITE_STATIC);
                sqlite3_bind_text(link, 4, slug.c_str(), -1, SQLITE_TRANSIENT);
                raw.step(link);
            }
            sqlite3_bind_text(map, 1, kOwner, -1, SQLITE_STATIC);
            sqlite3_bind_int64(map, 2, rowid);
            sqlite3_bind_int64(map, 3, i);
            raw.step(map);
            // Commits in batches of 5,000, so that no single transaction holds the whole account.
            // When count is a multiple of 5,000 the last commit closes an empty transaction.
            if (i % 5000 == 0) raw.exec("COMMIT; BEGIN");
        }
        raw.exec("COMMIT");
        for (auto* s : {msg, flags, link, map}) sqlite3_finalize(s);
    }
    bench::must(db::recountMailboxCounters(*pool, kOwner), "recount");
}

// The SHA-256 of a finished file, read in 1 MiB pieces: the export record
// carries its file's digest, so the reference computes it too.
std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    // The last piece is usually short, which fails the read but leaves its bytes in gcount. A file
    // of 2.5 MiB gives two full reads, then a failed one with 524,288 bytes, then one with none,
    // which ends the loop. A file that cannot be opened gives the digest of no bytes.
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf.data(), size_t(in.gcount()));
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // Two digits for each of 32 bytes plus the final null. Each snprintf writes a null that the
    // next one overwrites.
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 64);
}

// The reference export: the same rows read by raw sqlite3 and written into a
// file of the same schema, journal and sync off, one transaction; written
// beside its place and renamed over it, then digested, as an export is.
std::string rawExport(const std::string& dbPath, const std::string& out) {
    const std::string temp = out + ".tmp";
    // A leftover of a stopped run would already hold the tables that the schema is about to
    // create.
    std::filesystem::remove(temp);
    Raw src(dbPath, SQLITE_OPEN_READONLY);
    // Held in an optional so that the file can be closed by hand before the rename, ahead of the
    // end of the function.
    std::optional<Raw> dstFile(std::in_place, temp);
    Raw& dst = *dstFile;
    // With neither rollback journal nor syncing, a crash could leave a broken file, but only under
    // the temporary name.
    dst.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
    // The inserts below name no columns, so their values must follow the column order of this
    // schema.
    dst.exec(mailexport::kSchema);
    dst.exec("BEGIN");
    auto* meta = dst.prepare("INSERT INTO meta (key, value) VALUES (?, ?)");
    // fileRows leaves the meta table out, so the fixed export time here does not count as a
    // difference.
    for (auto [k, v] : {std::pair{"app", mailexport::kAppID.data()}, std::pair{"schema_version", "1"},
                        std::pair{"source_email", kOwner}, std::pair{"exported_at", "2024-01-01T00:00:00Z"},
                        std::pair{"imap_server", kServer}}) {
        sqlite3_bind_text(meta, 1, k, -1, SQLITE_STATIC);
        sqlite3_bind_text(meta, 2, v, -1, SQLITE_STATIC);
        dst.step(meta);
    }
    // Copies one table row by row. Parameter 1 of the select is always the owner, and `columns`
    // must equal both the selected columns and the insert's placeholders. Binding the value itself
    // keeps its type, so numbers stay numbers and NULL stays NULL.
    const auto copy = [&](const std::string& select, const std::string& insert, int columns) {
        auto* r = src.prepare(select);
        auto* w = dst.prepare(insert);
        sqlite3_bind_text(r, 1, kOwner, -1, SQLITE_STATIC);
        while (sqlite3_step(r) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) sqlite3_bind_value(w, c + 1, sqlite3_column_value(r, c));
            dst.step(w);
        }
        sqlite3_finalize(r);
        sqlite3_finalize(w);
    };
    // COALESCE turns a missing setting into its default, as in the flags below, so that no NULL
    // reaches the file for these columns.
    copy(
        "SELECT id, name, slug, color, COALESCE(is_system, 0), COALESCE(is_hidden, 0), COALESCE(sort_order, 0) "
        "FROM labels WHERE email = ? ORDER BY sort_order, name",
        "INSERT INTO labels VALUES (?, ?, ?, ?, ?, ?, ?)", 7);
    // NOT INDEXED makes SQLite walk the table by rowid, which is already the wanted order, instead
    // of going through an index on email and sorting. The LEFT JOIN keeps messages without a flags
    // row and gives them zeros.
    copy(
        "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, m.from_name, "
        "m.to_address, m.cc_address, m.reply_to, m.date, COALESCE(m.size, 0), COALESCE(m.has_attachments, 0), "
        "m.body_text, m.body_html, m.internal_date, COALESCE(f.is_read, 0), COALESCE(f.is_starred, 0), "
        "COALESCE(f.is_answered, 0), COALESCE(f.is_forwarded, 0), COALESCE(f.is_draft, 0), "
        "COALESCE(f.is_archived, 0) FROM messages m NOT INDEXED LEFT JOIN message_flags f ON f.email = m.email AND "
        "f.message_id = m.id WHERE m.email = ? ORDER BY m.id",
        "INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 22);
    // Links name the label by slug rather than by id, so an import can match them to labels that
    // have other ids in its own database.
    copy(
        "SELECT ml.message_id, l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
        "WHERE ml.email = ?",
        "INSERT OR IGNORE INTO message_labels VALUES (?, ?)", 2);
    copy("SELECT message_id, mailbox, uid, COALESCE(is_current, 1) FROM message_mailboxes WHERE email = ?",
         "INSERT OR IGNORE INTO message_mailboxes VALUES (?, ?, ?, ?)", 4);
    // A mailbox whose uid_validity is not known is left out rather than written as NULL.
    copy("SELECT mailbox, uid_validity FROM sync_state WHERE email = ? AND uid_validity IS NOT NULL",
         "INSERT INTO mailbox_state VALUES (?, ?)", 2);
    sqlite3_finalize(meta);
    dst.exec("COMMIT");
    // Closed before the rename and the digest, so that both see the finished file.
    dstFile.reset();
    std::filesystem::rename(temp, out);
    return fileDigest(out);
}

// Every row of the five data tables, in a fixed order, as one digest.
std::string fileRows(const std::string& path) {
    // The digest tells whether two files agree, and the row counts before it show in the error
    // text which table differs in number.
    Raw f(path, SQLITE_OPEN_READONLY);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::string counts;
    for (const char* table : {"labels", "messages", "message_labels", "message_mailboxes", "mailbox_state"}) {
        // Sorted by the first two columns, because the two writers may have inserted their rows in
        // different orders.
        auto* s = f.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
        int64_t n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++n;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* t = sqlite3_column_text(s, c);
                // NULL is hashed as a single byte 1, so it differs from an empty string, which
                // adds nothing. The text is fetched before its byte count, as fetching may convert
                // the value and change its length.
                EVP_DigestUpdate(ctx.get(), t ? t : reinterpret_cast<const unsigned char*>("\x01"),
                                 t ? size_t(sqlite3_column_bytes(s, c)) : 1);
                // A zero byte ends each cell, so the cells "ab" and "c" do not hash like "a" and
                // "bc".
                EVP_DigestUpdate(ctx.get(), "\x00", 1);
            }
        }
        sqlite3_finalize(s);
        counts += std::string(table) + "=" + std::to_string(n) + " ";
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return counts + hex;
}

// A fresh database made by the program's connect, with the target user.
void freshDatabase(const std::string& path) {
    // The write-ahead log and its index go too, or an old log would lie beside the new database.
    // Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    // The pool stays open on return; both callers in main close it themselves.
    bench::must(db::connect(cfg), "connect");
    auto pool = db::poolIfConnected();
    bench::must(pool->exec("INSERT INTO users (email) VALUES (?)", {kTarget}), "user");
    bench::must(pool->exec("INSERT INTO mailbox_counts (email) VALUES (?)", {kTarget}), "counts");
}

// The reference import: the file's rows inserted by raw sqlite3 into the
// fresh database, opened with the store's pragmas, labels first, then 500
// messages a transaction with their flags, links and mappings.
void rawImport(const std::string& file, const std::string& dbPath) {
    // Reads the file exportMailbox wrote, not the one from rawExport, so that both imports start
    // from the same input.
    Raw src(file, SQLITE_OPEN_READONLY);
    Raw dst(dbPath);
    bench::applyStorePragmas(dst.db);  // as the store's connections open it
    dst.exec("BEGIN");
    auto* labels = src.prepare("SELECT name, slug FROM labels ORDER BY id");
    // A label that would break a unique key is skipped and the existing one kept. Colour and sort
    // order are fixed values, as only the name and slug are read from the file.
    auto* label = dst.prepare(
        "INSERT OR IGNORE INTO labels (email, name, slug, color, sort_order) VALUES (?, ?, ?, "
        "'#6366f1', 100)");
    while (sqlite3_step(labels) == SQLITE_ROW) {
        sqlite3_bind_text(label, 1, kTarget, -1, SQLITE_STATIC);
        sqlite3_bind_value(label, 2, sqlite3_column_value(labels, 0));
        sqlite3_bind_value(label, 3, sqlite3_column_value(labels, 1));
        dst.step(label);
    }
    dst.exec("COMMIT");
    // The code below relies on the column positions: 0 is the file's own id, 1 to 15 are the
    // message's fields, and 16 to 21 its six flags.
    auto* msgs = src.prepare("SELECT * FROM messages ORDER BY id");
    // Links and mappings are looked up once for each message by the file's id, so their statements
    // are reset and bound again on each pass.
    auto* links = src.prepare("SELECT label_slug FROM message_labels WHERE message_id = ?");
    auto* maps = src.prepare("SELECT mailbox, is_current FROM message_mailboxes WHERE message_id = ?");
    auto* msg = dst.prepare(
        "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
        "to_address, cc_address, bcc_address, reply_to, date, size, has_attachments, body_text, body_html, "
        "internal_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, ?, ?)");
    auto* flag = dst.prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    auto* link = dst.prepare(
        "INSERT OR IGNORE INTO message_labels (email, message_id, label_id) SELECT ?, ?, id "
        "FROM labels WHERE email = ? AND slug = ?");
    // The uid is left NULL; only the mailbox name and whether the mapping is current are carried
    // over.
    auto* map = dst.prepare(
        "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, NULL, ?)");
    dst.exec("BEGIN");
    int n = 0;
    while (sqlite3_step(msgs) == SQLITE_ROW) {
        sqlite3_bind_text(msg, 1, kTarget, -1, SQLITE_STATIC);
        // File column c goes to parameter c + 1, as parameter 1 is the account. The literal for
        // bcc_address takes no parameter, so the shift holds past it: reply_to is column 9 and
        // parameter 10.
        for (int c = 1; c <= 15; ++c) sqlite3_bind_value(msg, c + 1, sqlite3_column_value(msgs, c));
        dst.step(msg);
        // The row's new id in this database. Flags, links and mappings are written with it, while
        // fileID only finds their rows in the file.
        const int64_t id = sqlite3_last_insert_rowid(dst.db);
        sqlite3_bind_text(flag, 1, kTarget, -1, SQLITE_STATIC);
        sqlite3_bind_int64(flag, 2, id);
        // File columns 16 to 21 go to parameters 3 to 8, so the select and the insert must list
        // the flags in the same order: read, starred, answered, forwarded, draft, archived.
        for (int c = 0; c < 6; ++c) sqlite3_bind_value(flag, c + 3, sqlite3_column_value(msgs, 16 + c));
        dst.step(flag);
        const int64_t fileID = sqlite3_column_int64(msgs, 0);
        sqlite3_bind_int64(links, 1, fileID);
        while (sqlite3_step(links) == SQLITE_ROW) {
            sqlite3_bind_text(link, 1, kTarget, -1, SQLITE_STATIC);
            sqlite3_bind_int64(link, 2, id);
            sqlite3_bind_text(link, 3, kTarget, -1, SQLITE_STATIC);
            sqlite3_bind_value(link, 4, sqlite3_column_value(links, 0));
            // A slug with no label in the target account adds no row, as the insert takes its id
            // from a select.
            dst.step(link);
        }
        // Needed before the next message's id can be bound.
        sqlite3_reset(links);
        sqlite3_bind_int64(maps, 1, fileID);
        while (sqlite3_step(maps) == SQLITE_ROW) {
            sqlite3_bind_text(map, 1, kTarget, -1, SQLITE_STATIC);
            sqlite3_bind_int64(map, 2, id);
            sqlite3_bind_value(map, 3, sqlite3_column_value(maps, 0));
            sqlite3_bind_value(map, 4, sqlite3_column_value(maps, 1));
            dst.step(map);
        }
        sqlite3_reset(maps);
        // 10,000 messages make 20 full transactions, and the commit after the loop then closes an
        // empty one.
        if (++n % 500 == 0) dst.exec("COMMIT; BEGIN");
    }
    dst.exec("COMMIT");
    for (auto* s : {labels, label, msgs, links, maps, msg, flag, link, map}) sqlite3_finalize(s);
}

// Only the numbers of rows are compared, not their contents. COUNT(*) always returns one row, so a
// single step is enough.
std::string databaseRows(const std::string& path) {
    Raw f(path, SQLITE_OPEN_READONLY);
    std::string out;
    for (const char* table : {"messages", "message_flags", "message_labels", "message_mailboxes"}) {
        auto* s = f.prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE email = '" + kTarget + "'");
        sqlite3_step(s);
        out += std::string(table) + "=" + std::to_string(sqlite3_column_int64(s, 0)) + " ";
        sqlite3_finalize(s);
    }
    return out;
}

// Time by the steady clock, which a change of the system's time does not disturb.
double seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// RUSAGE_THREAD covers the calling thread alone, so work that a measured function hands to another
// thread would not show here.
double threadCPU() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One side's rounds: the clock's time and the CPU time of the thread doing
// the work (user and system: the engine's writes are system time). On the
// shared machine the clock mostly measures the other jobs; the ratio is
// taken from the CPU times.
struct Rounds {
    std::vector<double> wall, cpu;
    // Entry i of both lists belongs to the same run of fn. fn has to run on the calling thread, as
    // threadCPU is read here before and after it.
    void add(const std::function<void()>& fn) {
        const double c = threadCPU();
        wall.push_back(seconds(fn));
        cpu.push_back(threadCPU() - c);
    }
};

// Takes a copy to sort and needs at least one value; the 7 and 3 rounds in main each have a true
// middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The field is given with its colon. atol skips the blanks and stops at the unit, so "RssAnon:
// 5120 kB" gives 5120. A field that is not found gives -1.
long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The child's part: export and import of an account already generated,
// its highest anonymous memory sampled every 2 ms; prints the growth in KB.
int memoryChild(const std::string& dir) {
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir + "/shared.db";
    bench::must(db::connect(cfg), "connect");
    long peak = statusKB("RssAnon:");
    // Taken after connecting, so the memory of the open database is not counted as growth.
    const long before = peak;
    std::mutex mu;
    std::condition_variable wake;
    bool stop = false;
    // The sampler holds the lock except while it waits. It alone writes peak, and the main thread
    // reads it again only after the join, so that read needs no lock.
    std::thread sampler([&] {
        std::unique_lock lock(mu);
        while (!stop) {
            peak = std::max(peak, statusKB("RssAnon:"));
            // Wakes at once when stop is set, not only at the next tick; the condition also covers
            // a stop set before the wait began.
            wake.wait_for(lock, std::chrono::milliseconds(2), [&] { return stop; });
        }
    });
    // The export and the import use one database: the owner's messages go out to the file and come
    // back under the target user, which is why generate creates both.
    bench::must(mailexport::exportMailbox(*db::poolIfConnected(), kOwner, dir + "/mem.sqlite"), "export");
    mailexport::ImportOptions o;
    o.imapServer = kServer;
    bench::must(mailexport::importMailbox(*db::poolIfConnected(), dir + "/mem.sqlite", kTarget, o), "import");
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    wake.notify_one();
    sampler.join();
    // One more sample catches growth since the last tick. The parent reads the number from the
    // start of this output, so nothing may be printed before it.
    std::printf("%ld\n", std::max(peak, statusKB("RssAnon:")) - before);
    return 0;
}

// The child's growth on the account generated in `dir`.
long memoryGrowthIn(const std::string& self, const std::filesystem::path& dir) {
    int pipefd[2];
    if (pipe(pipefd) != 0) bench::die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, so its printf reaches the parent.
        dup2(pipefd[1], 1);
        execl(self.c_str(), self.c_str(), "--memory", dir.c_str(), nullptr);
        // Reached only when the program could not be started; the parent then sees a status other
        // than 0 and stops the run.
        _exit(127);
    }
    // While the parent held its own writing end open, the read loop would never see the end of the
    // output.
    close(pipefd[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    // Waited for only after the pipe has been read to its end, so the child cannot hang on a full
    // pipe.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("memory child failed");
    return std::atol(out.c_str());
}

// Generates an account of its own size in a subfolder, measures a child on it, and removes it
// again; memoryGrowthIn alone does for an account that already exists.
long memoryGrowth(const std::string& self, const std::filesystem::path& base, int count) {
    const auto dir = base / ("mem-" + std::to_string(count));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    generate((dir / "shared.db").string(), count);
    // The child connects to the file for itself, so the parent's pool is closed first.
    db::poolIfConnected()->close();
    const long growth = memoryGrowthIn(self, dir);
    std::filesystem::remove_all(dir);
    return growth;
}

// The machine's load averages (1, 5 and 15 minutes): the figures depend on it.
}  // namespace

int main(int argc, char** argv) {
    // Checked before all else: the child must print nothing but its figure, and must not set up or
    // remove a folder of its own.
    if (argc == 3 && std::string(argv[1]) == "--memory") return memoryChild(argv[2]);
    // Each figure shows as soon as it is measured: a long run is followed as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Text that is not a number becomes 0 and is refused by the next line.
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (count < 1000) bench::die("at least 1,000 messages");
    std::printf("%-40s %s\n", "load at the start", bench::loadAverage().c_str());
    // A folder of this run's own: other runs on the machine use theirs.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-bench-export-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The lambda keeps its own copy of the path, so it can remove the folder whenever the run is
    // stopped early.
    bench::cleanup = [dir] { std::filesystem::remove_all(dir); };
    const std::string shared = (dir / "shared.db").string();
    const std::string ours = (dir / "ours.sqlite").string(), theirs = (dir / "raw.sqlite").string();

    const double made = seconds([&] { generate(shared, count); });
    std::printf("%-40s %10.2f s\n", ("generated " + std::to_string(count) + " messages").c_str(), made);
    // generate left this pool open on the shared database.
    auto pool = db::poolIfConnected();

    // An export takes a second or less: more rounds than the imports.
    Rounds exportOurs, exportRaw;
    std::string ourDigest, rawDigest;
    for (int round = 0; round < 7; ++round) {
        const auto mine = [&] {
            mailexport::ExportOptions o;
            o.imapServer = kServer;
            auto done = mailexport::exportMailbox(*pool, kOwner, ours, o);
            bench::must(done, "export");
            // Taken from the export's own record, and checked against the file once the rounds are
            // over.
            ourDigest = done->sha256;
        };
        const auto raw = [&] { rawDigest = rawExport(shared, theirs); };
        // The sides take turns going first, ours in four of the seven rounds, so neither always
        // finds the file cache as the other left it.
        if (round % 2 == 0) {
            exportOurs.add(mine);
            exportRaw.add(raw);
        } else {
            exportRaw.add(raw);
            exportOurs.add(mine);
        }
    }
    // The files of the last round; each round writes over the one before.
    const auto a = fileRows(ours), b = fileRows(theirs);
    if (a != b) bench::die("the export files differ:\n  ours " + a + "\n  raw  " + b);
    // The digests are worked out anew from the files on disk, so a record that does not match its
    // file stops the run even when the rows agree.
    if (ourDigest != fileDigest(ours) || rawDigest != fileDigest(theirs))
        bench::die("an export's digest is not its file's");
    std::printf("%-40s %s\n", "export files", a.c_str());
    std::printf("%-40s %10.3f s, CPU %.3f s\n", "export (exportMailbox)", median(exportOurs.wall),
                median(exportOurs.cpu));
    std::printf("%-40s %10.3f s, CPU %.3f s\n", "export (raw sqlite3 writer)", median(exportRaw.wall),
                median(exportRaw.cpu));
    // Closed because freshDatabase connects the program to another file next.
    pool->close();

    Rounds importOurs, importRaw;
    // Both sides use this one path in turn, and each rebuilds the database before its import.
    const std::string fresh = (dir / "fresh.db").string();
    std::string oursRows, rawRows;
    for (int round = 0; round < 3; ++round) {
        const auto mine = [&] {
            freshDatabase(fresh);
            auto target = db::poolIfConnected();
            mailexport::ImportOptions o;
            o.imapServer = kServer;
            // Only the import itself is timed. Making the database before it and counting its rows
            // after it stay outside, as on the raw side.
            importOurs.add([&] { bench::must(mailexport::importMailbox(*target, ours, kTarget, o), "import"); });
            target->close();
            oursRows = databaseRows(fresh);
        };
        const auto raw = [&] {
            freshDatabase(fresh);
            // Connecting was needed only to create the tables and the user; the raw import then
            // works without the pool beside it.
            db::poolIfConnected()->close();
            importRaw.add([&] { rawImport(ours, fresh); });
            rawRows = databaseRows(fresh);
        };
        if (round % 2 == 0) {
            mine();
            raw();
        } else {
            raw();
            mine();
        }
        // Checked in each round, and it needs both sides to have run, whichever went first.
        if (oursRows != rawRows) bench::die("the imported rows differ:\n  ours " + oursRows + "\n  raw  " + rawRows);
    }
    std::printf("%-40s %s\n", "imported rows", oursRows.c_str());
    std::printf("%-40s %10.3f s, CPU %.3f s\n", "import (importMailbox)", median(importOurs.wall),
                median(importOurs.cpu));
    std::printf("%-40s %10.3f s, CPU %.3f s\n", "import (raw sqlite3 inserts)", median(importRaw.wall),
                median(importRaw.cpu));
    // Each is a ratio of two medians, not a median of ratios by round.
    const double exportRatio = median(exportOurs.cpu) / median(exportRaw.cpu);
    const double importRatio = median(importOurs.cpu) / median(importRaw.cpu);
    std::printf("%-40s %10.2f\n", "export ratio (clock)", median(exportOurs.wall) / median(exportRaw.wall));
    std::printf("%-40s %10.2f\n", "import ratio (clock)", median(importOurs.wall) / median(importRaw.wall));
    std::printf("%-40s %10.2f\n", "export ratio (CPU)", exportRatio);
    std::printf("%-40s %10.2f\n", "import ratio (CPU)", importRatio);

    // The account measured above serves the 100,000-message child.
    const std::string self = argv[0];
    // With the default count the 10,000 case reuses the account in dir and the 100,000 case
    // generates its own; a count of 5,000 would generate both. The child imports into the
    // account's database, so this comes after the timed rounds.
    const long small = count == 10000 ? memoryGrowthIn(self, dir) : memoryGrowth(self, dir, 10000);
    const long large = count == 100000 ? memoryGrowthIn(self, dir) : memoryGrowth(self, dir, 100000);
    std::filesystem::remove_all(dir);
    std::printf("%-40s %s\n", "load at the end", bench::loadAverage().c_str());
    std::printf("%-40s %10ld KB\n", "peak growth at 10,000 messages", small);
    std::printf("%-40s %10ld KB\n", "peak growth at 100,000 messages", large);
    // The worse of the two CPU ratios is the run's result; both are already relative to raw
    // sqlite3, hence the 1.0.
    bench::printRatio(std::max(exportRatio, importRatio), 1.0);
    return 0;
}
