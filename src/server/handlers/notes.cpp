/*
 * Turns requests about notes into calls of services::Notes, and their results into a page, JSON or
 * image bytes. QM_NOTES_SERVICE gives a handler its service, the database pool and the account's
 * email, which is passed with the service calls. Posted JSON goes through Body, whose getters
 * record a wrong type instead of answering: a handler reads all its fields first, then tests `ok`
 * once, before it changes anything. Size limits on text and images are checked here before the
 * service is called.
 */
#include "server/handlers/notes.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "platform/log.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/notes.h"
#include "web/funcs_values.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillmar::handlers {
namespace {

using nlohmann::json;

// uploadImage builds image addresses with this and serveImage strips it again, so both must keep
// using the same value.
constexpr std::string_view kImagePrefix = "/api/notes/image/";
// Uploads of more than this stay on disk while the form is read.
constexpr std::uint64_t kUploadMemoryBytes = 32ull << 20;

// The request's JSON object; a wrong-typed field makes it invalid, a missing
// or null one is left out.
struct Body {
    json value;
    // Once false it stays false, and `field` then finds nothing, so the remaining getters return
    // their empty values. Those look like missing fields, which is why `ok` must be tested before
    // they are used.
    bool ok = true;

    // JSON that is not an object, such as a list or a bare number, is invalid from the start.
    static Body of(const http::Request& req) {
        Body b{jsonBody(req)};
        b.ok = b.value.is_object();
        return b;
    }

    // The pointer leads into `value` and holds only as long as this Body does.
    const json* field(const char* key) const {
        if (!ok) return nullptr;
        auto it = value.find(key);
        return it == value.end() || it->is_null() ? nullptr : &*it;
    }

    std::optional<std::string> text(const char* key) {
        const json* f = field(key);
        if (!f) return std::nullopt;
        // The comma operator clears `ok` first and then returns the empty result; the getters
        // below use the same form.
        if (!f->is_string()) return ok = false, std::nullopt;
        return f->get<std::string>();
    }

    // A missing ID comes back as 0, just as a sent 0 does, and is left to the service. Only JSON
    // integers pass: 5 does, while 5.0 and "5" make the request invalid.
    int64_t id(const char* key) {
        const json* f = field(key);
        if (!f) return 0;
        if (!f->is_number_integer()) return ok = false, 0;
        return f->get<int64_t>();
    }

    // Keeps a missing list apart from an empty one: no "label_ids" gives nullopt, while [] gives
    // an empty vector. One wrong element, as in [3, "4"], makes the whole request invalid.
    std::optional<std::vector<int64_t>> ids(const char* key) {
        const json* f = field(key);
        if (!f) return std::nullopt;
        std::vector<int64_t> out;
        if (!f->is_array()) return ok = false, std::nullopt;
        for (const auto& v : *f) {
            if (!v.is_number_integer()) return ok = false, std::nullopt;
            out.push_back(v.get<int64_t>());
        }
        return out;
    }

    // Unlike `ids`, a missing list and an empty one both come back empty. On a wrong type it
    // returns the entries read so far, so the result means nothing unless `ok` still holds.
    std::vector<models::NoteShare> shares(const char* key) {
        std::vector<models::NoteShare> out;
        const json* f = field(key);
        if (!f) return out;
        if (!f->is_array()) return ok = false, out;
        for (const auto& s : *f) {
            if (!s.is_object()) return ok = false, out;
            // A field that is missing or null leaves the default of NoteShare in place.
            models::NoteShare share;
            if (auto w = s.find("shared_with"); w != s.end() && !w->is_null()) {
                if (!w->is_string()) return ok = false, out;
                share.sharedWith = w->get<std::string>();
            }
            if (auto e = s.find("can_edit"); e != s.end() && !e->is_null()) {
                if (!e->is_boolean()) return ok = false, out;
                share.canEdit = e->get<bool>();
            }
            out.push_back(std::move(share));
        }
        return out;
    }
};

void invalidRequest(http::Response& res) { errorText(res, 400, "Invalid request"); }

// Takes an object and adds the flag to it: {"id": 5} is sent as {"id": 5, "success": true}.
void success(http::Response& res, json extra = json::object()) {
    extra["success"] = true;
    jsonAnswer(res, extra);
}

// The id query parameter; answers 400 "Invalid ID" when it is not one.
std::optional<int64_t> queryID(const http::Request& req, http::Response& res) {
    // An empty result means the 400 has been sent and the handler must return without answering
    // again.
    auto id = parseID(req.query("id"));
    if (!id) errorText(res, 400, "Invalid ID");
    return id;
}

// Clients get null, not [], when there is nothing to list.
json listOrNull(const json& list) { return list.empty() ? json(nullptr) : list; }

// Every reader of a shared note draws it in their browser: its size is bounded
// where it is written.
bool tooLargeForANote(const std::optional<std::string>& text) {
    // Counts bytes, not characters, and a text of exactly the limit passes. A field that was not
    // sent is not too large; title and body are measured separately.
    return text && text->size() > services::kMaxNoteTextBytes;
}

void noteTooLarge(http::Response& res) { errorText(res, 413, "Note too large (max 2 MB of text)"); }

}  // namespace

// A macro because it has to return from the handler when there is no database and leave `pool_`,
// the service and `email` declared there. It expects `req`, `res` and `hub_` in scope, can be used
// once in a scope, and takes its last semicolon from the caller.
#define QM_NOTES_SERVICE(notes, where)                                                  \
    auto pool_ = db::currentPool();                                                     \
    if (!pool_) return answerError(res, pool_.error(), where, "Internal Server Error"); \
    services::Notes notes({**pool_, *hub_, services::systemClock()});                   \
    const std::string email = middleware::getEmail(req)

void NotesHandler::page(http::Request& req, http::Response& res) {
    // Comes before the macro, so a visitor without a session is sent to the login page without
    // touching the database.
    if (middleware::getEmail(req).empty()) return res.redirect(303, "/login");
    QM_NOTES_SERVICE(notes, "[notes] page");
    const std::string slug = req.query("label");
    const std::string search = req.query("q");
    auto overview = notes.overview(email, slug, search);
    if (!overview) {
        log::line("[notes] GetNotes failed for {}: {}", email, overview.error().message);
        return plainText(res, 500, "Failed to load notes");
    }
    auto& pool = **pool_;
    PageRecord record;
    record.kind = PageKind::Notes;
    record.labelSlug = slug;
    // The mail labels and settings dress the shell; a page without them is still served.
    if (auto l = db::getLabels(pool, email); l) record.labels = std::move(*l);
    if (auto s = db::getUserSettings(pool, email); s) record.settings = *s;
    // Without stored settings the page is light.
    record.darkMode = record.settings && record.settings->darkMode;
    // The note labels are used twice: here for the shell around the page, and below as a field of
    // the page itself.
    for (const auto& l : overview->labels) record.noteLabels.push_back(tmpl::Value::fromJson(json(l)));

    tmpl::List mailLabels;
    for (const auto& l : record.labels) mailLabels.push_back(web::labelValue(l));
    // Every note goes into the page: written as JSON text straight away, not
    // as a value the template would turn back into JSON.
    std::string notesJson;
    // Has to be complete before the map below moves the text into the page data.
    models::appendJson(notesJson, overview->notes);
    record.data = tmpl::Value(tmpl::Map{
        {"Email", email},
        {"NotesJSON", tmpl::Value::js(std::move(notesJson))},
        {"NoteLabels", tmpl::Value::fromJson(json(overview->labels))},
        {"Labels", tmpl::Value(std::move(mailLabels))},
        {"LabelSlug", slug},
        {"Search", search},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? tmpl::Value::fromJson(json(*record.settings)) : tmpl::Value()},
    });
    renderAppShell(pool, req, res, "notes", record);
}

void NotesHandler::create(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] create");
    auto body = Body::of(req);
    // All three fields are read before `ok` is tested, so one check covers them.
    auto title = body.text("title"), text = body.text("body");
    auto labels = body.ids("label_ids");
    if (!body.ok) return invalidRequest(res);
    if (tooLargeForANote(title) || tooLargeForANote(text)) return noteTooLarge(res);
    // Missing fields become an empty title, an empty body and no labels.
    auto id = notes.create(email, title.value_or(""), text.value_or(""), labels.value_or(std::vector<int64_t>{}));
    if (!id) return answerError(res, id.error(), "[notes] create", id.error().message);
    success(res, {{"id", *id}});
}

void NotesHandler::get(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] get");
    auto id = queryID(req, res);
    if (!id) return;
    auto note = notes.get(email, *id);
    if (!note) return answerError(res, note.error(), "[notes] get", "Note not found");
    jsonAnswer(res, json(*note));
}

void NotesHandler::update(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] update");
    auto body = Body::of(req);
    // Title, body and labels stay optional, so the service can tell a field that was not sent from
    // one sent empty: {"id": 5, "title": ""} carries an empty title and no body at all.
    services::NoteUpdate change;
    change.id = body.id("id");
    change.title = body.text("title");
    change.body = body.text("body");
    // Unlike the title and the body, a missing session is passed on as an empty string.
    change.session = body.text("session").value_or("");
    change.labelIDs = body.ids("label_ids");
    if (!body.ok) return invalidRequest(res);
    if (tooLargeForANote(change.title) || tooLargeForANote(change.body)) return noteTooLarge(res);
    auto r = notes.update(email, change);
    if (!r) return answerError(res, r.error(), "[notes] update", r.error().message);
    success(res);
}

void NotesHandler::remove(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] delete");
    auto id = queryID(req, res);
    if (!id) return;
    auto r = notes.remove(email, *id);
    if (!r) return answerError(res, r.error(), "[notes] delete", r.error().message);
    success(res);
}

void NotesHandler::versions(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] versions");
    auto id = queryID(req, res);
    if (!id) return;
    auto v = notes.versions(email, *id);
    if (!v) return answerError(res, v.error(), "[notes] versions", v.error().message);
    // A note with no versions is answered as {"versions": null}.
    jsonAnswer(res, {{"versions", listOrNull(json(*v))}});
}

void NotesHandler::restoreVersion(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] restore");
    auto body = Body::of(req);
    // Both are read before the test below; one left out reaches the service as 0.
    const int64_t noteID = body.id("note_id"), versionID = body.id("version_id");
    if (!body.ok) return invalidRequest(res);
    auto r = notes.restore(email, noteID, versionID);
    if (!r) return answerError(res, r.error(), "[notes] restore", r.error().message);
    success(res);
}

void NotesHandler::shares(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] shares");
    auto id = queryID(req, res);
    if (!id) return;
    auto s = notes.sharing(email, *id);
    if (!s) return answerError(res, s.error(), "[notes] shares", s.error().message);
    // The users are sent with the shares in one answer, and either list is null when empty.
    jsonAnswer(res, {{"shares", listOrNull(json(s->shares))}, {"users", listOrNull(json(s->users))}});
}

void NotesHandler::setShares(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] set shares");
    auto body = Body::of(req);
    const int64_t id = body.id("id");
    // A request without "shares" reaches the service as an empty list, the same as one that sends
    // [].
    auto list = body.shares("shares");
    if (!body.ok) return invalidRequest(res);
    auto r = notes.setShares(email, id, list);
    if (!r) return answerError(res, r.error(), "[notes] set shares", r.error().message);
    success(res);
}

void NotesHandler::createLabel(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] create label");
    auto body = Body::of(req);
    auto name = body.text("name"), color = body.text("color");
    if (!body.ok) return invalidRequest(res);
    // A missing name or color is passed on as an empty string, and the service's error, if it
    // refuses, becomes the answer.
    auto label = notes.createLabel(email, name.value_or(""), color.value_or(""));
    if (!label) return answerError(res, label.error(), "[notes] create label", label.error().message);
    success(res, {{"id", label->id}, {"slug", label->slug}});
}

void NotesHandler::deleteLabel(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] delete label");
    auto id = queryID(req, res);
    if (!id) return;
    auto r = notes.deleteLabel(email, *id);
    if (!r) return answerError(res, r.error(), "[notes] delete label", r.error().message);
    success(res);
}

void NotesHandler::uploadImage(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] upload image");
    auto form = req.form(http::FormLimits{kUploadMemoryBytes, {}});
    if (!form) return errorText(res, 400, "Invalid upload (max 32MB)");
    // The note open in the page, which the image is pasted into.
    std::optional<int64_t> note;
    // A form without the field leaves `note` empty and the upload goes on; a field that is present
    // but no ID is refused rather than ignored.
    if (form->has("note_id")) {
        note = parseID(form->value("note_id"));
        if (!note) return errorText(res, 400, "Invalid ID");
    }
    const http::FormFile* file = form->file("file");
    if (!file) return errorText(res, 400, "Missing file");
    // Checked on the reported size before the file is read, so one that is too large is not loaded
    // into memory.
    if (file->size > services::kMaxNoteImageBytes) return errorText(res, 413, "Image too large (max 10MB)");
    auto bytes = file->read();
    if (!bytes) {
        log::line("[notes] {}: read upload: {}", email, bytes.error().message);
        return errorText(res, 500, "Read failed");
    }
    auto id = notes.uploadImage(email, note, file->fileName, file->contentType, *bytes);
    if (!id) return answerError(res, id.error(), "[notes] upload image", id.error().message);
    // For image 7 the address is "/api/notes/image/7", which the page can use as it stands.
    success(res, {{"id", *id}, {"url", std::string(kImagePrefix) + std::to_string(*id)}});
}

void NotesHandler::serveImage(http::Request& req, http::Response& res) {
    QM_NOTES_SERVICE(notes, "[notes] image");
    std::string_view rest = req.path;
    // What is left must be an ID as a whole: "/api/notes/image/7" leaves "7", and a path without
    // the prefix stays complete and is answered with a 400.
    if (rest.starts_with(kImagePrefix)) rest.remove_prefix(kImagePrefix.size());
    auto id = parseID(rest);
    if (!id) return errorText(res, 400, "Invalid ID");
    auto img = notes.image(email, *id);
    if (!img) return answerError(res, img.error(), "[notes] image", "Image not found", ErrorBody::Plain);
    // Set after the error returns, so this one-day lifetime is given to images and not to error
    // answers. "private" keeps them out of shared caches.
    res.setHeader("Cache-Control", "private, max-age=86400");
    // Whatever the bytes turn out to be, a browser never runs them.
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    // The stored type is sent as it is; without one the bytes go out as plain binary data.
    res.send(200, img->contentType.empty() ? "application/octet-stream" : img->contentType, img->content);
}

#undef QM_NOTES_SERVICE

}  // namespace quillmar::handlers
