// One full mailbox page: the app shell around a 50-row message list, rendered
// through our template engine (contextual escaping, the helper map, the
// inline stylesheet), against the same page made by plain string
// concatenation of the same escaped values, the practical limit.
//
// The content views and the shell are parsed once from the built-in
// templates, as the program builds its set; the list's record is the list
// handler's, its rows made by listItemValue from store rows.
#include "harness.h"

#include "app/memory_release.h"
#include "models/label.h"
#include "models/message.h"
#include "platform/tmpl/template.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/mailbox.h"
#include "web/funcs_dates.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tmpl = quillmar::tmpl;
namespace web = quillmar::web;
namespace models = quillmar::models;
namespace handlers = quillmar::handlers;

namespace {

constexpr int kRows = 50;
constexpr int kRounds = 7;
constexpr int kIterations = 200;

// Store rows as the list reads them: senders with and without names,
// subjects with characters to escape and direction controls, one without a
// subject, stars, attachments, spam scores below and above the warning, rows
// with an arrival time and without, one or two labels.
std::vector<models::MessageListItem> makeRows() {
    auto label = [](int64_t id, std::string name, std::string slug, std::string color) {
        models::Label l;
        l.id = id;
        l.name = std::move(name);
        l.slug = std::move(slug);
        l.color = std::move(color);
        return l;
    };
    const models::Label work = label(8, "Work & Co", "work", "#3b82f6");
    const models::Label travel = label(9, "Travel <2025>", "travel", "#10b981");
    const models::Time base = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{9};
    std::vector<models::MessageListItem> rows;
    for (int i = 0; i < kRows; ++i) {
        models::MessageListItem m;
        m.id = 100000 + i;
        m.email = "bench.user@example.org";
        m.subject = i == 7        ? ""
                    : i % 10 == 3 ? "invoice\u202etxt.exe #" + std::to_string(i)
                                  : "Re: quarterly <report> #" + std::to_string(i) + " & follow-up";
        m.fromAddress = "sender" + std::to_string(i) + "@example.org";
        if (i % 7 != 2) m.fromName = "Sender \"" + std::to_string(i) + "\" O'Neil";
        m.toAddress = R"([{"name":"Bench User","address":"bench.user@example.org"}])";
        m.date = base - std::chrono::hours{5 * i};
        if (i % 9 != 4) m.internalDate = base - std::chrono::hours{5 * i} + std::chrono::minutes{2};
        m.size = 4000 + 37 * i;
        m.hasAttachments = i % 5 == 0;
        m.isRead = i % 4 != 0;
        m.isStarred = i % 6 == 0;
        m.labels = i % 3 ? std::vector{work} : std::vector{work, travel};
        if (i % 8 == 0) m.spamScore = 45;
        else if (i % 2) m.spamScore = 5;
        rows.push_back(std::move(m));
    }
    return rows;
}

std::vector<models::Label> sidebarLabels() {
    std::vector<models::Label> out;
    const char* names[] = {"Inbox", "Starred", "Sent", "Drafts", "All Mail", "Spam", "Trash", "Work", "Travel"};
    const char* slugs[] = {"inbox", "starred", "sent", "drafts", "all-mail", "spam", "trash", "work", "travel"};
    for (int i = 0; i < 9; ++i) {
        models::Label l;
        l.id = i + 1;
        l.name = names[i];
        l.slug = slugs[i];
        l.color = "#6b7280";
        l.isSystem = i < 7;
        l.unreadCount = i == 0 ? 12 : 0;
        out.push_back(l);
    }
    return out;
}

void escapeTo(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '+': out += "&#43;"; break;
            default: out += c;
        }
    }
}

// A text as a JSON string inside a script element; the label list escapes
// "'" as well.
void jsonStrTo(std::string& out, std::string_view s, bool apostrophe = false) {
    out += '"';
    for (char c : s) {
        if (apostrophe && c == '\'') {
            out += "\\u0027";
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    out += '"';
}

// The static text of a template source between its actions, as the engine
// trims it around "{{-" and "-}}": piece i stands before action i, so the
// reference copies the same bytes the engine copies.
std::vector<std::string> trimmedPieces(const std::string& text) {
    constexpr std::string_view space = " \t\r\n";
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (;;) {
        auto open = text.find("{{", pos);
        std::string piece = text.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
        if (open != std::string::npos && text.compare(open, 4, "{{- ") == 0) {
            auto last = piece.find_last_not_of(space);
            piece.erase(last == std::string::npos ? 0 : last + 1);
        }
        pieces.push_back(std::move(piece));
        if (open == std::string::npos) break;
        auto close = text.find("}}", open);
        if (close == std::string::npos) break;
        pos = close + 2;
        if (close >= 2 && text.compare(close - 2, 2, " -") == 0) {
            pos = text.find_first_not_of(space, pos);
            if (pos == std::string::npos) pos = text.size();
        }
    }
    return pieces;
}

// The engine writes the comments of style sheets as a space; so does the
// reference's copy.
std::string withoutStyleComments(std::string text) {
    size_t style = text.find("<style");
    size_t end = style == std::string::npos ? style : text.find("</style>", style);
    while (style != std::string::npos && end != std::string::npos) {
        size_t open = text.find("/*", style);
        if (open == std::string::npos || open > end) break;
        size_t close = text.find("*/", open + 2);
        if (close == std::string::npos || close > end) break;
        text.replace(open, close + 2 - open, " ");
        end -= close + 1 - open;
        style = open + 1;
    }
    return text;
}

// Where two renderings of the page part, for the fairness check.
size_t firstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

int main() {
    bench::runFromOwnFolder();
    // The allocator as the program sets it at its start.
    quillmar::app::boundAllocatorRetention();
    auto base = web::loadTemplate("layouts/base.html");
    auto sidebar = web::loadTemplate("partials/contacts_sidebar.html");
    auto listText = web::loadTemplate("partials/mailbox_list.html");
    if (!base || !sidebar || !listText) {
        std::fprintf(stderr, "templates: %s\n",
                     (!base      ? base.error()
                      : !sidebar ? sidebar.error()
                                 : listText.error())
                         .message.c_str());
        return 1;
    }
    // The program's two sets: every content view in one, the shell in the other.
    const std::string shellText = *base + "\n" + *sidebar;
    tmpl::Template content("content_only", web::templateFuncs(web::OwnOrigin("http://localhost:5174")));
    tmpl::Template shell("shell", web::templateFuncsWithoutBodies());
    if (auto r = content.parse(handlers::joinedContentTexts()); !r)
        return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    if (auto r = shell.parse(shellText); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    if (auto r = shell.prepare("shell"); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;

    const auto rows = makeRows();
    const auto labels = sidebarLabels();
    const std::string email = "bench.user@example.org";
    constexpr int64_t kTotal = 1234;
    // The store mark taken before the rows were read: the newest row.
    constexpr int64_t kMark = 100000 + kRows - 1;

    // The inbox page's record as the list handler and the mailbox page build
    // it: the rows by listItemValue, sharing their label values.
    auto renderList = [&] {
        tmpl::List messages;
        messages.reserve(rows.size());
        web::LabelValues shared;
        for (const auto& r : rows) messages.push_back(handlers::listItemValue(r, &shared));
        tmpl::List sidebarValues;
        sidebarValues.reserve(labels.size());
        for (const auto& l : labels) sidebarValues.push_back(web::labelValue(l));
        auto record = tmpl::Value(tmpl::Map{
            {"Mark", kMark},
            {"Progress", tmpl::Value()},
            {"Messages", tmpl::Value(std::move(messages))},
            {"Page", int64_t{1}},
            {"TotalPages", (kTotal + handlers::kListPageSize - 1) / handlers::kListPageSize},
            {"Total", kTotal},
            {"LabelSlug", "inbox"},
            {"SearchQuery", ""},
            {"SortOrder", "desc"},
            {"Email", email},
            {"Labels", tmpl::Value(std::move(sidebarValues))},
            {"TotalUnread", int64_t{12}},
            {"TotalRead", int64_t{1222}},
            {"DarkMode", false},
            {"IsAdmin", false},
            {"Settings", tmpl::Value()},
        });
        std::string body;
        body.reserve(64 * 1024);
        if (!content.executeTo(body, "mailbox_content", record)) std::abort();
        return body;
    };
    // The shell's record as the page code builds it.
    auto renderShell = [&](std::string body) {
        handlers::ShellPageData page;
        page.email = email;
        page.sessionEmail = email;
        page.labels = labels;
        page.totalUnread = 12;
        page.totalRead = 1222;
        page.content = std::move(body);
        page.currentLabelSlug = "inbox";
        page.sidebarView = "messages";
        // Sized up front, as renderAppShell does.
        std::string html;
        html.reserve(page.content.size() + 128 * 1024);
        if (!shell.executeTo(html, "shell", std::move(page).toValue())) std::abort();
        if (html.size() < 1000) std::abort();
        return html;
    };
    auto ours = [&] { return renderShell(renderList()); };

    // The same page by hand: the templates' static text in pieces, the same
    // values escaped for the same places, the same helpers for the computed ones.
    const auto lp = trimmedPieces(*listText);
    const auto sp = trimmedPieces(withoutStyleComments(shellText));
    auto reference = [&] {
        auto L = [&](std::string& out, size_t i) { out += lp[i]; };
        std::string list;
        list.reserve(64 * 1024);
        // Inbox, page 1 of several, newest first, no search, no synchronisation under way.
        L(list, 1), list += "inbox", L(list, 2), list += '1', L(list, 3), L(list, 4), list += "desc", L(list, 5);
        list += std::to_string(kMark), L(list, 6), L(list, 8), list += std::to_string(kTotal), L(list, 9);
        L(list, 11), L(list, 12), L(list, 14), L(list, 15), L(list, 17), L(list, 18), L(list, 20), L(list, 30);
        for (const auto& r : rows) {
            const std::string id = std::to_string(r.id);
            const std::string subject = web::visibleDirectionControls(r.subject);
            const std::string fromName = web::visibleDirectionControls(r.fromName);
            L(list, 35), list += id, L(list, 36), list += r.isRead ? "true" : "false", L(list, 37), L(list, 38);
            list += id;
            L(list, 39);
            if (!subject.empty()) escapeTo(list, subject);
            else L(list, 42);
            L(list, 43), L(list, 44), L(list, r.isStarred ? 45 : 46), L(list, 47), L(list, r.isStarred ? 48 : 49);
            L(list, 50), L(list, 51), escapeTo(list, web::initialsOr(fromName, r.fromAddress)), L(list, 52);
            const int score = r.spamScore.value_or(0);
            const bool suspect = r.spamScore && score >= 40;
            const std::string_view from = fromName.empty() ? std::string_view(r.fromAddress) : fromName;
            if (r.isSpam || suspect) {
                // The inbox shows senders, not recipients.
                L(list, 55);
                if (r.isSpam) L(list, 56), list += std::to_string(score), L(list, 57);
                else L(list, 58), list += std::to_string(score), L(list, 59);
                L(list, 71), escapeTo(list, from), L(list, 76), L(list, 77);
            } else {
                L(list, 78), escapeTo(list, from), L(list, 83);
            }
            L(list, 84);
            escapeTo(list, web::formatDateShort(r.internalDate ? r.internalDate : r.date, web::machineClock()));
            L(list, 85), L(list, 86);
            if (r.isSpam) L(list, 87);
            L(list, 88), escapeTo(list, subject), L(list, 89), L(list, 92);
            for (const auto& l : r.labels)
                L(list, 93), escapeTo(list, l.color), L(list, 94), escapeTo(list, l.name), L(list, 95);
            L(list, 96);
            if (r.hasAttachments) L(list, 97);
            L(list, 98), L(list, 99), L(list, 100);
        }
        L(list, 106), L(list, 107), L(list, 108);

        auto P = [&](std::string& out, size_t i) { out += sp[i]; };
        std::string html;
        html.reserve(list.size() + 128 * 1024);
        P(html, 0), P(html, 1), P(html, 5), P(html, 6);
        // The labels as the script reads them, keys in order.
        html += '[';
        for (size_t i = 0; i < labels.size(); ++i) {
            const auto& l = labels[i];
            if (i) html += ',';
            html += "{\"color\":", jsonStrTo(html, l.color, true),
                html += ",\"email\":", jsonStrTo(html, l.email, true);
            html += ",\"id\":" + std::to_string(l.id) + ",\"is_hidden\":" + (l.isHidden ? "true" : "false") +
                    ",\"is_system\":" + (l.isSystem ? "true" : "false") + ",\"name\":";
            jsonStrTo(html, l.name, true);
            html += ",\"parent_id\":{\"Int64\":" + std::to_string(l.parentID.value_or(0)) +
                    ",\"Valid\":" + (l.parentID ? "true" : "false") + "},\"slug\":";
            jsonStrTo(html, l.slug, true);
            html += ",\"sort_order\":" + std::to_string(l.sortOrder);
            if (l.unreadCount) html += ",\"unread_count\":" + std::to_string(l.unreadCount);
            html += '}';
        }
        html += ']';
        P(html, 7), jsonStrTo(html, email), P(html, 8), jsonStrTo(html, email), P(html, 9), html += "false";
        P(html, 10), P(html, 15), P(html, 16), html += " true ", P(html, 17), P(html, 23), P(html, 27), P(html, 28);
        P(html, 32), P(html, 33), html += email, P(html, 34), P(html, 35), P(html, 36), P(html, 38), P(html, 40);
        P(html, 42), escapeTo(html, web::initials(email)), P(html, 43), escapeTo(html, email), P(html, 44);
        escapeTo(html, email), P(html, 45), P(html, 47), P(html, 58), P(html, 65), P(html, 83);
        // The label tree: the labels have no parents, so each is a root.
        P(html, 108);
        for (const auto& l : labels) {
            std::string id = std::to_string(l.id);
            P(html, 109), html += id, P(html, 110), escapeTo(html, l.slug), P(html, 111), escapeTo(html, l.name);
            P(html, 112), P(html, 115), html += email, P(html, 116), html += l.slug, P(html, 117);
            if (l.slug == "inbox") P(html, 118);
            P(html, 119);
            if (l.slug == "inbox") P(html, 120);
            else if (l.slug == "starred") P(html, 121);
            else if (l.slug == "sent") P(html, 122);
            else if (l.slug == "drafts") P(html, 123);
            else if (l.slug == "trash") P(html, 124);
            else if (l.slug == "spam") P(html, 125);
            else P(html, 126), escapeTo(html, l.color), P(html, 127);
            P(html, 128), escapeTo(html, l.name), P(html, 129);
            if (l.unreadCount > 0) P(html, 130), html += std::to_string(l.unreadCount), P(html, 131);
            P(html, 132), P(html, 133), P(html, 137);
            if (l.slug == "inbox") P(html, 138), html += email, P(html, 139), P(html, 141), P(html, 142), P(html, 143);
            P(html, 144);
        }
        P(html, 145);
        P(html, 84), html += email, P(html, 85), P(html, 87), html += "12", P(html, 88), html += email, P(html, 89);
        P(html, 91), html += "1222", P(html, 92), P(html, 98), P(html, 99), html += list, P(html, 100), P(html, 103);
        P(html, 105), P(html, 107), P(html, 146), P(html, 160);
        if (html.size() < 1000) std::abort();
        return html;
    };

    // The comparison holds only while both sides make the same page.
    {
        const std::string a = ours(), b = reference();
        if (a != b) {
            size_t at = firstDifference(a, b);
            size_t from = at < 80 ? 0 : at - 80;
            std::fprintf(stderr,
                         "pages differ at byte %zu (ours %zu bytes, reference %zu)\nours:      %s\nreference: %s\n", at,
                         a.size(), b.size(), a.substr(from, 200).c_str(), b.substr(from, 200).c_str());
            return 1;
        }
    }

    // The two sides alternate round by round, so that neither gets a quieter machine.
    std::vector<double> oursRounds, referenceRounds;
    for (int round = 0; round < kRounds; ++round) {
        oursRounds.push_back(bench::measure("engine", 1, kIterations, [&] { (void)ours(); }).medianMicros);
        referenceRounds.push_back(bench::measure("reference", 1, kIterations, [&] { (void)reference(); }).medianMicros);
    }
    std::sort(oursRounds.begin(), oursRounds.end());
    std::sort(referenceRounds.begin(), referenceRounds.end());
    const bench::Measurement a{"engine: shell + 50-row list", oursRounds[kRounds / 2]};
    const bench::Measurement b{"concatenation: same page", referenceRounds[kRounds / 2]};
    const std::string listBody = renderList();
    auto listOnly = bench::measure("  of which the list", kRounds, kIterations, [&] { (void)renderList(); });
    auto shellOnly = bench::measure("  of which the shell", kRounds, kIterations, [&] { (void)renderShell(listBody); });
    bench::print(a);
    bench::print(listOnly);
    bench::print(shellOnly);
    bench::print(b);
    bench::printRatio(a.medianMicros, b.medianMicros);
    return 0;
}
