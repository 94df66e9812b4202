// Bodies of 2,000 generated messages (10 KB to 2 MB, a third with
// attachments) parsed and stored into a new SQLite file, against the same
// work done bare in the same run: GMime's parse and walk of the same
// messages, each part's content decoded, plus a minimal writer on the raw
// sqlite3 API storing the same rows into a file made the same way; the run
// stops unless both files hold the same rows. Then the peak memory a body
// fetch adds for a 25 MB message with a 24 MB attachment, from a private
// Dovecot, in a child process: it must stay under twice the message's size.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/sync_import.h"
#include "harness.h"
#include "sync/body_fetch.h"
#include "sync/body_store.h"
#include "sync/imap_connect.h"
#include "sync/mime_body.h"

#include <gmime/gmime.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds a repeatable corpus from a seeded generator, then in each round makes two fresh SQLite
// files and times both sides over the same messages. The reference goes through gmimeParseAndWalk
// and RawWriter, the measured side through parseEmailBody and storeFetchedBody. The program's
// database pool is global state: freshStore opens it, it is closed before the reference writes its
// file, and the measured side uses and closes the second one. Only when both files are closed does
// expectSameFiles compare them, so timings count only for identical results. Afterwards memoryPart
// runs this same executable again as a child, because a process's peak memory never falls and the
// corpus would hide what one fetch adds.
constexpr int kMessages = 2000;
// An odd number, so that median() picks a true middle value.
constexpr int kRounds = 3;
const std::string kOwner = "bench@example.test";

// A linear congruential generator: the same seed gives the same sequence, and so the same corpus,
// on each run.
struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat with short periods, so the result comes from the
        // high ones.
        return uint32_t(s >> 33);
    }
    // Log-uniform between lo and hi.
    size_t size(size_t lo, size_t hi) {
        double f = double(next()) / double(UINT32_MAX);
        return size_t(double(lo) * std::pow(double(hi) / double(lo), f));
    }
};

// Encodes with a line break after every 57 input bytes, which make 76 characters. As 57 is a
// multiple of 3, padding can occur only at the very end. Empty input gives an empty string.
std::string base64Lines(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for three bytes, two more for each line break, and a little slack for the
    // padding and the last line.
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 8);
    for (size_t i = 0; i < bytes.size(); i += 57) {
        size_t end = std::min(bytes.size(), i + 57);
        for (size_t j = i; j < end; j += 3) {
            // Three bytes are packed into 24 bits and read back as four 6-bit indexes. A lone "M"
            // (0x4D) gives 0x4D0000, indexes 19 and 16, and so "TQ==".
            uint32_t n = uint32_t(uint8_t(bytes[j])) << 16;
            if (j + 1 < end) n |= uint32_t(uint8_t(bytes[j + 1])) << 8;
            if (j + 2 < end) n |= uint32_t(uint8_t(bytes[j + 2]));
            out += a[n >> 18];
            out += a[(n >> 12) & 63];
            out += j + 1 < end ? a[(n >> 6) & 63] : '=';
            out += j + 2 < end ? a[n & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

std::string randomBytes(Rng& rng, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng.next();
        // Each draw fills four bytes and the last copy is clipped to what remains: for n = 6 it
        // copies 4 bytes, then 2.
        std::memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
    }
    return out;
}

// Returns at least n bytes, overshooting by up to a word and its line ends. The words hold only
// letters, so the text can contain neither a boundary line nor a character that quoted-printable
// would have to escape.
std::string prose(Rng& rng, size_t n) {
    static const char* words[] = {"invoice", "meeting", "report",  "lunch",   "release", "budget",
                                  "review",  "travel",  "quarter", "numbers", "agenda",  "draft"};
    std::string out;
    out.reserve(n + 80);
    size_t line = 0;
    while (out.size() < n) {
        const char* w = words[rng.next() % 12];
        out += w;
        line += std::strlen(w) + 1;
        // The longest words have 7 letters, so a line is broken at 73 characters at the latest.
        if (line > 66) {
            out += "\r\n";
            line = 0;
        } else {
            out += ' ';
        }
    }
    // Whatever is appended next, usually a boundary, must start on a line of its own.
    out += "\r\n";
    return out;
}

// The corpus's shapes: alternative text and HTML; a third with attachments,
// some of them inline images of a related part; quoted-printable and base64.
std::string generate(Rng& rng, int i) {
    const bool attachments = i % 3 == 0;
    const size_t total = attachments ? rng.size(50 << 10, 2 << 20) : rng.size(10 << 10, 200 << 10);
    // Without attachments the text is half of the total because it is written twice, once plain
    // and once inside the HTML. With them it is kept to at most 40 KB, so that the attachments
    // make up the bulk.
    const size_t textSize = attachments ? std::min<size_t>(total / 8, 40 << 10) : total / 2;
    std::string m = "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                    "@example.test>\r\n"
                    "To: " +
                    kOwner + "\r\nSubject: Message " + std::to_string(i) +
                    "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench" + std::to_string(i) +
                    "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n";
    const std::string text = prose(rng, textSize);
    m += "--mix\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n";
    m += "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (i % 2 == 0) {
        m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        std::string qp = text;
        // The replacement is 11 characters long and a separator follows each word, so the next
        // match can start no earlier than 12 further on. Decoded, the plain part has a two-byte
        // letter where the HTML keeps "report".
        for (size_t at = 0; (at = qp.find("report", at)) != std::string::npos; at += 12)
            qp.replace(at, 6, "r=C3=A9port");
        m += qp;
    } else {
        // There is no encoding header here, so the blank line that ends the part's headers comes
        // straight away.
        m += "\r\n" + text;
    }
    // Half of the inline images are shown by the HTML; the rest, which it
    // never shows, are kept as files.
    const bool shown = attachments && i % 12 == 0;
    m += "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p>" +
         (shown ? "<img src=\"cid:img" + std::to_string(i) + "@example.test\">" : std::string()) +
         "</body></html>\r\n--alt--\r\n";
    if (attachments) {
        // Base64 turns 3 bytes into 4, so three quarters of the remaining size is what to generate
        // before encoding. If the text has already used up the total, 1024 bytes stand in, which
        // also avoids an unsigned wrap-around.
        size_t left = total > m.size() ? (total - m.size()) * 3 / 4 : 1024;
        const int parts = 1 + int(rng.next() % 3);
        for (int p = 0; p < parts; ++p) {
            const size_t n = std::max<size_t>(512, left / size_t(parts - p));
            // Together with the test for attachments this means multiples of 6. Of those, the
            // multiples of 12 have their image named in the HTML: message 12 shows its image,
            // message 6 does not.
            const bool image = p == 0 && i % 2 == 0;
            m += "--mix\r\n";
            if (image) m += "Content-Type: image/png\r\nContent-ID: <img" + std::to_string(i) + "@example.test>\r\n";
            else
                m += "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"file" +
                     std::to_string(p) + ".bin\"\r\n";
            m += "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(randomBytes(rng, n));
        }
    }
    m += "--mix--\r\n";
    return m;
}

// The reference's walk: GMime's parse, every leaf's content decoded into a
// memory stream of its own, kept by the leaf rules the store applies to this
// corpus (the first text/plain and text/html are the bodies, an image with a
// content id is inline when the HTML shows it by a cid: URL and a file after
// the others when it does not, a part with an attachment disposition is a
// file).
struct RefPart {
    std::string contentType, filename, contentID;
    // Borrowed: the reference is held in RefBody::held, so this pointer is good only until
    // release().
    GMimeStream* data = nullptr;  // the decoded bytes, a memory stream
};
struct RefBody {
    // Null when the message has no such part; otherwise borrowed from held as well.
    GMimeStream* text = nullptr;
    GMimeStream* html = nullptr;
    std::vector<RefPart> inlineImages, files;
    // Owns one reference to each stream refWalk made, including those of parts it then decided not
    // to keep.
    std::vector<GMimeStream*> held;
};

// The view points into the stream's own buffer, so it must not be used after release(). A null
// stream reads as empty.
std::string_view bytesOf(GMimeStream* s) {
    if (!s) return {};
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return {reinterpret_cast<const char*>(a->data), a->len};
}

std::string lowered(const char* s) {
    std::string out = s ? s : "";
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Goes depth first, in the order of the message, so files and images are collected in the order
// they appear. That order later decides the row ids the comparison depends on.
void refWalk(GMimeObject* obj, RefBody& b) {
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) refWalk(g_mime_multipart_get_part(mp, i), b);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content) return;
    GMimeStream* sink = g_mime_stream_mem_new();
    // Recorded before any of the returns below, so a stream whose part is skipped is still
    // released.
    b.held.push_back(sink);
    // Writing the wrapper out undoes the transfer encoding; the sink receives the decoded bytes.
    g_mime_data_wrapper_write_to_stream(content, sink);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (g_mime_content_type_is_type(ct, "text", "html")) {
        // The first body that is not empty wins: an empty earlier one is replaced, a later one is
        // ignored.
        if (bytesOf(b.html).empty()) b.html = sink;
        return;
    }
    if (g_mime_content_type_is_type(ct, "text", "plain")) {
        if (bytesOf(b.text).empty()) b.text = sink;
        return;
    }
    char* type = g_mime_content_type_get_mime_type(ct);
    RefPart part{lowered(type), "", "", sink};
    // GMime allocates this string for the caller, so it is freed once the lowered copy exists.
    g_free(type);
    if (const char* f = g_mime_part_get_filename(GMIME_PART(obj))) part.filename = f;
    const char* cid = g_mime_object_get_content_id(obj);
    const char* disposition = g_mime_object_get_disposition(obj);
    // The content id is tested before the disposition, so an image that has both is a candidate
    // for inline. Whether it stays one is settled in showOrFile, when the HTML is known.
    if (cid && g_mime_content_type_is_type(ct, "image", "*")) {
        part.contentID = cid;
        b.inlineImages.push_back(std::move(part));
    } else if (disposition && g_ascii_strcasecmp(disposition, "attachment") == 0 && !bytesOf(sink).empty()) {
        b.files.push_back(std::move(part));
    }
}

// Whether the HTML names the content id in a cid: URL, "cid" in any case.
bool htmlShows(std::string_view html, std::string_view contentID) {
    // Looks at each colon and at the three characters before it, so the colon of "https:" is
    // passed over and that of "cid:" is followed by a comparison with the id.
    for (size_t at = html.find(':'); at != std::string_view::npos; at = html.find(':', at + 1)) {
        // The position check comes first, because with fewer than three characters ahead the
        // comparison would read before the start.
        if (at < 3 || g_ascii_strncasecmp(html.data() + at - 3, "cid", 3) != 0) continue;
        if (html.substr(at + 1, contentID.size()) == contentID) return true;
    }
    return false;
}

// The images the HTML never shows become files, after the others.
void showOrFile(RefBody& b) {
    // Runs after the whole walk, since an image may precede the HTML that names it.
    const std::string_view html = bytesOf(b.html);
    std::vector<RefPart> shown;
    for (auto& img : b.inlineImages) {
        if (htmlShows(html, img.contentID)) {
            shown.push_back(std::move(img));
        } else if (!bytesOf(img.data).empty()) {
            // An image kept as a file loses its content id, which makes the writer store NULL for
            // it in the attachments table.
            img.contentID.clear();
            b.files.push_back(std::move(img));
        }
    }
    b.inlineImages = std::move(shown);
}

RefBody gmimeParseAndWalk(const std::string& raw) {
    RefBody b;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (!message) bench::die("GMime could not read a message");
    refWalk(g_mime_message_get_mime_part(message), b);
    showOrFile(b);
    // The tree can go now: the decoded bytes are in streams of their own, and the names and types
    // were copied into strings.
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return b;
}

// After this the text, html and data pointers are left dangling, so it comes only once the message
// has been written.
void release(RefBody& b) {
    for (auto* s : b.held) g_object_unref(s);
    b.held.clear();
}

sqlite3* openRaw(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) bench::die("open " + file.string());
    return db;
}

void execRaw(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The message belongs to SQLite's allocator, so it is copied before it is freed.
        std::string why = err ? err : "?";
        sqlite3_free(err);
        bench::die(sql + ": " + why);
    }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    // The flag tells SQLite that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        bench::die(std::string(sql) + ": " + sqlite3_errmsg(db));
    return st;
}

// An empty text is bound as one, not as NULL.
void bindText(sqlite3_stmt* st, int i, std::string_view v) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the bytes must stay in
    // place until the statement has been stepped. A default view's null pointer would bind NULL,
    // hence the literal.
    sqlite3_bind_text(st, i, v.empty() ? "" : v.data(), int(v.size()), SQLITE_STATIC);
}

void stepDone(sqlite3* db, sqlite3_stmt* st, const char* what) {
    if (sqlite3_step(st) != SQLITE_DONE) bench::die(std::string(what) + ": " + sqlite3_errmsg(db));
    // The reset ends the statement's run but keeps its bindings; callers therefore bind every
    // parameter again before the next step.
    sqlite3_reset(st);
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xAF becomes "af". A SHA-256 gives 64 characters.
    for (unsigned i = 0; i < len; ++i) out += digits[md[i] >> 4], out += digits[md[i] & 15];
    return out;
}

// The minimal writer of the store's rows: the store's own pragmas, prepared
// statements, one transaction per message. Each part's content is stored
// once per owner by its SHA-256 and linked to the message; then the bodies,
// the fetched mark and the attachment flag in one update, whose trigger keeps
// the trigram index.
struct RawWriter {
    sqlite3* db = nullptr;
    sqlite3_stmt *findHash = nullptr, *insertPart = nullptr, *link = nullptr, *setBody = nullptr,
                 *setBodyWithParts = nullptr;

    // The file must already have its tables, because the statements are compiled here against the
    // schema.
    explicit RawWriter(const fs::path& file) : db(openRaw(file)) {
        // The store's own pragmas, as its connections set them.
        for (const auto& p : quillmar::db::kSQLitePragmas)
            execRaw(db, std::string("PRAGMA ") + p.name + " = " + p.value);
        findHash = prepare(db, "SELECT id FROM attachments WHERE email = ? AND content_hash = ? ORDER BY id LIMIT 1");
        insertPart = prepare(db,
                             "INSERT INTO attachments (message_id, filename, content_type, content_id, size, "
                             "storage_path, content, content_hash, email) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?)");
        // A row that would break a unique key is skipped instead of failing the transaction.
        link = prepare(db,
                       "INSERT OR IGNORE INTO message_inline_images (message_id, attachment_id, content_id, filename, "
                       "content_type) VALUES (?, ?, ?, ?, ?)");
        // Two statements, so that has_attachments is set together with the bodies when there are
        // parts and left as it is when there are none.
        setBody = prepare(db, "UPDATE messages SET body_text = ?, body_html = ?, body_fetched = 1 WHERE id = ?");
        setBodyWithParts = prepare(
            db, "UPDATE messages SET body_text = ?, body_html = ?, body_fetched = 1, has_attachments = 1 WHERE id = ?");
    }

    // Must run inside the transaction opened by message(). Content the owner already has is found
    // by its hash and only linked; new content is inserted first.
    void part(int64_t messageID, const RefPart& p) {
        const std::string_view data = bytesOf(p.data);
        const std::string hash = sha256Hex(data);
        bindText(findHash, 1, kOwner);
        bindText(findHash, 2, hash);
        int64_t id = 0;
        if (sqlite3_step(findHash) == SQLITE_ROW) id = sqlite3_column_int64(findHash, 0);
        // Ends the lookup before the writes below, so that no read stays open on the table being
        // changed.
        sqlite3_reset(findHash);
        if (id == 0) {
            sqlite3_bind_int64(insertPart, 1, messageID);
            bindText(insertPart, 2, p.filename);
            bindText(insertPart, 3, p.contentType);
            // The attachments row holds NULL where there is no content id, while the link row
            // below holds an empty text. The comparison tells the two apart, so both forms have to
            // be kept.
            if (p.contentID.empty()) sqlite3_bind_null(insertPart, 4);
            else bindText(insertPart, 4, p.contentID);
            sqlite3_bind_int64(insertPart, 5, int64_t(data.size()));
            sqlite3_bind_blob(insertPart, 6, data.data(), int(data.size()), SQLITE_STATIC);
            bindText(insertPart, 7, hash);
            bindText(insertPart, 8, kOwner);
            stepDone(db, insertPart, "insert attachment");
            // Must directly follow the insert: the link's own insert would replace this value.
            id = sqlite3_last_insert_rowid(db);
        }
        sqlite3_bind_int64(link, 1, messageID);
        sqlite3_bind_int64(link, 2, id);
        // The link takes the names from this message's part, so they are right even if the content
        // row was made by an earlier message under another filename.
        bindText(link, 3, p.contentID);
        bindText(link, 4, p.filename);
        bindText(link, 5, p.contentType);
        stepDone(db, link, "link attachment");
    }

    void message(int64_t messageID, const RefBody& b) {
        execRaw(db, "BEGIN");
        // Inline images are written before files. New rows are numbered in order of insertion and
        // the files are compared by rowid, so another order would show up as a difference.
        for (const auto& p : b.inlineImages) part(messageID, p);
        for (const auto& p : b.files) part(messageID, p);
        sqlite3_stmt* st = b.inlineImages.empty() && b.files.empty() ? setBody : setBodyWithParts;
        bindText(st, 1, bytesOf(b.text));
        bindText(st, 2, bytesOf(b.html));
        sqlite3_bind_int64(st, 3, messageID);
        stepDone(db, st, "set body");
        execRaw(db, "COMMIT");
    }

    void close() {
        // The statements go first: sqlite3_close refuses with a busy error while any of them is
        // still open.
        for (auto* st : {findHash, insertPart, link, setBody, setBodyWithParts}) sqlite3_finalize(st);
        if (sqlite3_close(db) != SQLITE_OK) bench::die("close the reference's file");
    }
};

// A new SQLite file made by the program itself (its schema text, its users
// row) with the messages whose bodies are then stored; returns their ids.
std::vector<int64_t> freshStore(const fs::path& file) {
    // The side files go too, since a leftover write-ahead log must not be paired with a new
    // database. Whoever used the file before has to have closed it.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = file.string();
    bench::must(quillmar::db::connect(cfg), "connect");
    auto& db = *quillmar::db::poolIfConnected();
    bench::must(db.exec("INSERT INTO users (email) VALUES (?)", {kOwner}), "add user");
    std::vector<int64_t> ids;
    for (int i = 0; i < kMessages; ++i) {
        // Each message is a default row; what the two sides add to these rows is the work being
        // timed. The pool is still open on return, and the caller decides when to close it.
        auto id = quillmar::db::insertMessage(db, kOwner, quillmar::db::NewMessage{});
        bench::must(id, "insert message");
        ids.push_back(*id);
    }
    return ids;
}

int64_t countOf(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::die(sql + ": " + sqlite3_errmsg(db));
    // The first column of the first row, or -1 when there is no row. Callers that expect zero
    // treat any other value as a difference.
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The two files hold the same schema and the same rows in every table, the
// full-text index's own tables included; a column whose default is the time
// of the row's making is left out. Stops at the first difference; returns
// the rows of the tables the bodies were written to.
std::string expectSameFiles(const fs::path& ours, const fs::path& theirs) {
    sqlite3* db = openRaw(ours);
    // With the second file attached, a single query can read both.
    execRaw(db, "ATTACH DATABASE '" + theirs.string() + "' AS ref");
    const std::string schema = "SELECT type, name, tbl_name, sql FROM ";
    // EXCEPT finds only what the left side has and the right lacks, so it is asked in both
    // directions.
    if (countOf(db, "SELECT COUNT(*) FROM (" + schema + "main.sqlite_master EXCEPT " + schema + "ref.sqlite_master)") ||
        countOf(db, "SELECT COUNT(*) FROM (" + schema + "ref.sqlite_master EXCEPT " + schema + "main.sqlite_master)"))
        bench::die("the two files' schemas differ");
    std::vector<std::pair<std::string, bool>> tables;  // name, without rowid
    {
        sqlite3_stmt* st = nullptr;
        // Virtual tables are left out because their contents sit in ordinary tables, which this
        // list does include.
        sqlite3_prepare_v2(db,
                           "SELECT name, upper(sql) LIKE '%WITHOUT ROWID%' FROM main.sqlite_master WHERE type = "
                           "'table' AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                sqlite3_column_int(st, 1) != 0);
        sqlite3_finalize(st);
    }
    std::string written;
    for (const auto& [table, withoutRowid] : tables) {
        std::vector<std::string> columns;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db, ("SELECT name, COALESCE(dflt_value, '') FROM pragma_table_info('" + table + "', 'main')").c_str(), -1,
            &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string dflt = lowered(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            // Such a default holds the moment of insertion, which differs between two files made
            // one after the other.
            if (dflt.find("'now'") == std::string::npos)
                columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
        const int64_t n = countOf(db, "SELECT COUNT(*) FROM main." + quoted(table));
        const int64_t m = countOf(db, "SELECT COUNT(*) FROM ref." + quoted(table));
        // Equal counts make the one-way check by rowid below sufficient: if each row here has its
        // equal under the same rowid there, no row is left over on the other side.
        if (n != m)
            bench::die("table " + table + ": " + std::to_string(n) + " rows stored by ours, " + std::to_string(m) +
                       " by the reference");
        if (table == "attachments" || table == "message_inline_images")
            written += (written.empty() ? "" : ", ") + std::to_string(n) + " " + table;
        // These tables have no rowid to join on, so their rows are compared as a set.
        if (withoutRowid) {
            std::string cols;
            for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + quoted(c);
            if (countOf(db, "SELECT COUNT(*) FROM (SELECT " + cols + " FROM main." + quoted(table) + " EXCEPT SELECT " +
                                cols + " FROM ref." + quoted(table) + ")"))
                bench::die("table " + table + ": the two sides' rows differ");
            continue;
        }
        // The LEFT JOIN gives NULLs for a row that is missing on the other side, and this first
        // condition catches it.
        std::string differs = "b.rowid IS NULL";
        // IS NOT treats NULL as a value: two NULLs are alike, and NULL against an empty text is a
        // difference. With <> both comparisons would give NULL and pass unnoticed.
        for (const auto& c : columns) differs += " OR a." + quoted(c) + " IS NOT b." + quoted(c);
        // The subquery gives the rowid of one differing row for the error message; without one,
        // COALESCE turns its NULL into 0.
        if (int64_t row =
                countOf(db, "SELECT COALESCE((SELECT a.rowid FROM main." + quoted(table) + " a LEFT JOIN ref." +
                                quoted(table) + " b ON b.rowid = a.rowid WHERE " + differs + " LIMIT 1), 0)");
            row != 0)
            bench::die("table " + table + ", row " + std::to_string(row) + ": the two sides stored different values");
    }
    sqlite3_close(db);
    return written + "; " + std::to_string(tables.size()) + " tables alike";
}

long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Sorts a copy and takes the middle, index 1 of the 3 rounds. Needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The memory child: GMime and the store started, then the peak before and
// after one body fetch, and what was stored, on stdout.
int memoryChild(int port, const std::string& email, const std::string& password, const std::string& dbFile,
                const std::string& caFile, uint32_t uid) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbFile + suffix);
    quillmar::config::Config store;
    store.dbName = "sqlite";
    store.sqlitePath = dbFile;
    bench::must(quillmar::db::connect(store), "connect");
    auto& db = *quillmar::db::poolIfConnected();
    bench::must(db.exec("INSERT INTO users (email) VALUES (?)", {email}), "add user");
    auto id = quillmar::db::insertMessage(db, email, quillmar::db::NewMessage{});
    bench::must(id, "insert message");
    // Ties the row to the message's UID in INBOX; the fetch below is given only the row's id.
    bench::must(quillmar::db::insertMessageMailbox(db, email, *id, "INBOX", uid), "insert mapping");
    (void)quillmar::sync::parseEmailBody("Subject: warm\r\n\r\nGMime started\r\n");
    quillmar::config::Config cfg;
    cfg.setMailServers({"127.0.0.1", port, false}, {"127.0.0.1", 25, false});
    cfg.mailCAFile = caFile;

    // VmHWM is the process's peak so far. Connecting and starting GMime have already raised it, so
    // the difference is what the fetch adds beyond them.
    const long before = statusKB("VmHWM:");
    auto body = quillmar::sync::fetchMessageBody(email, password, cfg, *id);
    // Read before the result is checked and queried, so that nothing later can raise it.
    const long after = statusKB("VmHWM:");
    bench::must(body, "fetch body");
    auto stored = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COALESCE(SUM(size), 0) FROM attachments");
    // The parent parses exactly these three numbers, so nothing else may be printed to stdout
    // here. A failed query is reported as -1, which cannot match the attachment's size.
    std::printf("%ld %ld %lld\n", before, after, stored && *stored ? static_cast<long long>(**stored) : -1LL);
    return 0;
}

void memoryPart(const fs::path& work) {
    const std::string script = std::string(QM_BENCH_DIR) + "/../scripts/services/dovecot.sh";
    const fs::path state = work / "state" / "dovecot";
    // Replaces the cleanup main installed and takes over removing the directory. The captures are
    // copies, so it does not depend on this function's locals.
    bench::cleanup = [script, state, work] {
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(work);
    };
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        bench::die("dovecot did not start");
    auto env = bench::readEnvFile(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    const std::string email = "membench@" + env["DOVECOT_FRESH_DOMAIN"];

    // 18 MiB of random bytes: 24.6 MB in base64, in a message of 25 MB.
    Rng rng{99};
    const std::string attachment = randomBytes(rng, 18u << 20);
    std::string message =
        "From: a@example.test\r\nTo: " + email +
        "\r\nSubject: large\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\n" +
        prose(rng, 300 << 10) +
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"large.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64Lines(attachment) + "--b--\r\n";
    const fs::path file = work / "large.eml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell command reads it.
    std::ofstream(file, std::ios::binary) << message;
    const std::string save =
        "doveadm -c '" + env["DOVECOT_CONF"] + "' save -u '" + email + "' -m INBOX < '" + file.string() + "'";
    if (std::system(save.c_str()) != 0) bench::die("doveadm save failed");
    // Noted before the text is dropped, as the limit at the end is computed from it.
    const long long messageBytes = static_cast<long long>(message.size());
    message.clear();
    message.shrink_to_fit();

    int out[2];
    if (::pipe(out) != 0) bench::die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    // The exec gives the child a fresh memory image, so its peak does not start from the parent's.
    // Its eight arguments must match the count and order main tests for; the "1" is the UID of the
    // message just saved. If the exec fails, _exit leaves without flushing output buffered by the
    // parent.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "bench_mime", "--memory-child", std::to_string(port).c_str(), email.c_str(),
                env["DOVECOT_FRESH_PASSWORD"].c_str(), (work / "memory.db").c_str(), env["DOVECOT_CA_FILE"].c_str(),
                "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // The end of the output is seen only once every write end is closed, which is why the parent
    // closed its own first. Reading before waiting also means the child cannot block on a full
    // pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    // A failed exec shows up here too, as status 127.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::die("memory child failed");
    long before = 0, after = 0;
    long long stored = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %lld", &before, &after, &stored) != 3) bench::die("child: " + text);
    // The growth means something only if the fetch did all of its work, so the stored size has to
    // equal the generated one.
    if (stored != static_cast<long long>(attachment.size())) bench::die("the attachment was not stored whole");
    const long growth = after - before;
    std::printf("%-40s %8ld KB  (VmHWM %ld -> %ld KB; message %lld bytes, attachment %zu bytes stored)\n",
                "peak growth of one body fetch", growth, before, after, messageBytes, attachment.size());
    // The growth is in KB and the message in bytes: 40000 KB is 40,960,000 bytes, under twice a
    // 26,000,000-byte message. A miss is printed and does not stop the run.
    std::printf("%-40s %8s\n", "under twice the message size", growth * 1024 < 2 * messageBytes ? "yes" : "NO");
    std::exchange(bench::cleanup, nullptr)();
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before any directory or cleanup is set up, so the child does not remove files the
    // parent still needs.
    if (argc == 8 && std::string(argv[1]) == "--memory-child")
        return memoryChild(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6], uint32_t(std::atoi(argv[7])));

    const fs::path work = fs::temp_directory_path() / ("qm-bench-mime-" + std::to_string(getpid()));
    fs::create_directories(work);
    bench::cleanup = [work] { fs::remove_all(work); };

    Rng rng{20240305};
    std::vector<std::string> messages;
    size_t bytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        // One generator runs through the whole corpus, so a change in how many draws one message
        // takes alters all that follow.
        messages.push_back(generate(rng, i));
        bytes += messages.back().size();
    }
    std::printf("%-40s %12.1f MB\n", "generated 2000 messages", double(bytes) / 1e6);

    // GMime's own start is not part of either side.
    (void)quillmar::sync::parseEmailBody(messages[0]);
    const fs::path dbFile = work / "bodies.db", refFile = work / "reference.db";
    std::vector<double> refParse, refWrite, refTotal, oursParse, oursWrite, oursTotal;
    std::string written;
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    for (int r = 0; r < kRounds; ++r) {
        // Both files made the same way, untimed.
        const std::vector<int64_t> refIDs = freshStore(refFile);
        // The pool lets go of the reference's file here, leaving it to RawWriter, and is free to
        // open the second one.
        quillmar::db::poolIfConnected()->close();
        const std::vector<int64_t> ids = freshStore(dbFile);
        // Both sides address messages through the same ids, and rows are compared by rowid, so the
        // numbering has to agree from the start.
        if (ids != refIDs) bench::die("the two files gave their messages different ids");

        auto reference = [&] {
            double parse = 0, write = 0;
            // The total starts before the writer opens its file, so it comes out a little above
            // parse plus write.
            auto start = Clock::now();
            RawWriter writer(refFile);
            for (size_t i = 0; i < messages.size(); ++i) {
                auto t = Clock::now();
                RefBody body = gmimeParseAndWalk(messages[i]);
                parse += since(t);
                t = Clock::now();
                writer.message(ids[i], body);
                // Freeing the decoded streams is counted as writing, since they are needed until
                // the row is stored.
                release(body);
                write += since(t);
            }
            auto t = Clock::now();
            // Closing can still do file work, such as the checkpoint in WAL mode, so both sides
            // count it as writing.
            writer.close();
            write += since(t);
            refTotal.push_back(since(start));
            refParse.push_back(parse);
            refWrite.push_back(write);
        };
        // Writes through the pool that freshStore left open on the second file, the reason that
        // file is made last.
        auto ours = [&] {
            double parse = 0, write = 0;
            auto start = Clock::now();
            for (size_t i = 0; i < messages.size(); ++i) {
                auto t = Clock::now();
                auto body = quillmar::sync::parseEmailBody(messages[i]);
                parse += since(t);
                t = Clock::now();
                if (!quillmar::sync::storeFetchedBody(kOwner, ids[i], body, std::nullopt, "").stored)
                    bench::die("message " + std::to_string(i) + " was not stored");
                write += since(t);
            }
            auto t = Clock::now();
            // Closed inside the timing, as for the reference. It also leaves the file complete for
            // the comparison and free to be removed in the next round.
            quillmar::db::poolIfConnected()->close();
            write += since(t);
            oursTotal.push_back(since(start));
            oursParse.push_back(parse);
            oursWrite.push_back(write);
        };
        // Each side first in turn, so that neither always meets the other's leftovers in the page cache.
        if (r % 2 == 0) reference(), ours();
        else ours(), reference();

        // Both sides have closed their files by now. A difference ends the run, so the later "yes"
        // is reached only if all rounds matched.
        written = expectSameFiles(dbFile, refFile);
        std::printf("round %d: reference %.2f s (parse %.2f, write %.2f), ours %.2f s (parse %.2f, write %.2f)\n",
                    r + 1, refTotal.back(), refParse.back(), refWrite.back(), oursTotal.back(), oursParse.back(),
                    oursWrite.back());
    }
    // Each column's median is taken on its own and may come from a different round, so parse and
    // write need not add up to the total.
    const double refS = median(refTotal), oursS = median(oursTotal);
    std::printf("%-40s %12.2f ms\n", "reference: GMime parse and walk", median(refParse) * 1e3);
    std::printf("%-40s %12.2f ms  (%s)\n", "reference: raw sqlite3 writer", median(refWrite) * 1e3, written.c_str());
    std::printf("%-40s %12.2f ms\n", "reference: total, 2000", refS * 1e3);
    std::printf("%-40s %12.2f ms\n", "ours: parseEmailBody", median(oursParse) * 1e3);
    std::printf("%-40s %12.2f ms\n", "ours: storeFetchedBody", median(oursWrite) * 1e3);
    std::printf("%-40s %12.2f ms\n", "ours: total, 2000", oursS * 1e3);
    std::printf("%-40s %12s\n", "same rows in both files", "yes");
    messages.clear();
    messages.shrink_to_fit();

    // Removes the working directory when it finishes; only the two medians are needed after it.
    memoryPart(work);
    bench::printRatio(oursS, refS);
    return 0;
}
