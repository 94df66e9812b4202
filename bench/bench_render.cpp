// One full mailbox page: the app shell around a 50-row message list, rendered
// through our template engine (contextual escaping, the helper map, the
// inline stylesheet), against the same page made by plain string
// concatenation of the same escaped values, the practical limit.
//
// The shell and list sets are parsed once, as the handlers keep them; the
// list template is a realistic stand-in written here.
#include "harness.h"

#include "models/label.h"
#include "platform/tmpl/template.h"
#include "server/handlers/app_shell.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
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

const char* kListTemplate = R"tpl({{define "mailbox_content"}}
<div class="flex h-full flex-col">
  <div class="flex items-center gap-2 border-b px-4 py-2"><h2 class="text-lg font-semibold">{{.LabelName}}</h2>
  <span class="text-sm text-gray-500">{{.Total}} messages</span></div>
  <div id="message-list" class="flex-1 overflow-y-auto">
  {{range .Messages}}
    <div class="msg-row flex items-center gap-3 border-b px-4 py-2{{if not .IsRead}} font-semibold{{end}}" data-message-id="{{.ID}}" data-is-read="{{.IsRead}}" onclick="onMessageRowClick(event, {{.ID}})">
      <input type="checkbox" class="msg-checkbox" value="{{.ID}}" onclick="event.stopPropagation()">
      <span class="flex h-8 w-8 items-center justify-center rounded-full bg-blue-600 text-xs text-white">{{initials .FromName}}</span>
      <span class="w-48 truncate" title="{{.FromAddress}}">{{.FromName}}</span>
      <a href="/mailbox/{{$.Email}}/inbox/{{.ID}}" class="flex-1 truncate">{{.Subject}} <span class="text-gray-500">{{truncate .Snippet 80}}</span></a>
      {{range .Labels}}<span class="rounded px-1 text-xs" style="color: {{.color}}">{{.name}}</span>{{end}}
      <span class="text-xs text-gray-500">{{.Date}}</span>
    </div>
  {{end}}
  </div>
</div>
{{end}})tpl";

struct Row {
    int64_t id;
    bool isRead;
    std::string fromName, fromAddress, subject, snippet, date;
    std::vector<models::Label> labels;
};

std::vector<Row> makeRows() {
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) {
        models::Label l;
        l.name = i % 3 ? "Work & Co" : "Travel <2025>";
        l.slug = "work";
        l.color = "#3b82f6";
        rows.push_back(Row{
            .id = 100000 + i,
            .isRead = i % 4 != 0,
            .fromName = "Sender \"" + std::to_string(i) + "\" O'Neil",
            .fromAddress = "sender" + std::to_string(i) + "@example.org",
            .subject = "Re: quarterly <report> #" + std::to_string(i) + " & follow-up",
            .snippet = "Hello team, please find the numbers attached; let's meet at 10 > 9 to discuss the plan "
                       "for next quarter and beyond.",
            .date = "Mar " + std::to_string(1 + i % 28),
            .labels = {l},
        });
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

// The static text of a template source between its actions: piece i stands
// before action i, so the reference copies the same bytes the engine copies.
std::vector<std::string> staticPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (;;) {
        auto open = text.find("{{", pos);
        pieces.push_back(text.substr(pos, open == std::string::npos ? std::string::npos : open - pos));
        if (open == std::string::npos) break;
        auto close = text.find("}}", open);
        if (close == std::string::npos) break;
        pos = close + 2;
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
    // Pages are a few hundred kilobytes; keep the allocator from handing that
    // memory back to the kernel after every page, as a busy server's heap
    // would not, so both sides measure rendering rather than page faults.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    auto base = web::loadTemplate("layouts/base.html");
    auto sidebar = web::loadTemplate("partials/contacts_sidebar.html");
    if (!base || !sidebar) {
        std::fprintf(stderr, "templates: %s\n", (!base ? base.error() : sidebar.error()).message.c_str());
        return 1;
    }
    const std::string shellText = *base + "\n" + *sidebar;
    tmpl::Template content("content_only", web::templateFuncs(web::OwnOrigin("http://localhost:5174")));
    tmpl::Template shell("shell", web::templateFuncsWithoutBodies());
    if (auto r = content.parse(kListTemplate); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    if (auto r = shell.parse(shellText); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;

    const auto rows = makeRows();
    const auto labels = sidebarLabels();
    const std::string email = "bench.user@example.org";

    auto renderList = [&] {
        tmpl::List messages;
        messages.reserve(rows.size());
        web::LabelValues shared;  // as the list handler shares them
        for (const auto& r : rows) {
            tmpl::List ls;
            ls.reserve(r.labels.size());
            for (const auto& l : r.labels) ls.push_back(shared.of(l));
            messages.push_back(tmpl::Value(tmpl::Map{{"ID", r.id},
                                                     {"IsRead", r.isRead},
                                                     {"FromName", r.fromName},
                                                     {"FromAddress", r.fromAddress},
                                                     {"Subject", r.subject},
                                                     {"Snippet", r.snippet},
                                                     {"Date", r.date},
                                                     {"Labels", tmpl::Value(std::move(ls))}}));
        }
        auto record = tmpl::Value(tmpl::Map{
            {"Email", email}, {"LabelName", "Inbox"}, {"Total", 1234}, {"Messages", tmpl::Value(std::move(messages))}});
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
    const auto lp = staticPieces(kListTemplate);
    const auto sp = staticPieces(withoutStyleComments(shellText));
    auto reference = [&] {
        auto L = [&](std::string& out, size_t i) { out += lp[i]; };
        std::string list;
        list.reserve(64 * 1024);
        L(list, 1), list += "Inbox", L(list, 2), list += "1234", L(list, 3);
        for (const auto& r : rows) {
            std::string id = std::to_string(r.id);
            L(list, 4);
            if (!r.isRead) L(list, 5);
            L(list, 6), list += id, L(list, 7), list += r.isRead ? "true" : "false";
            L(list, 8), list += ' ', list += id, list += ' ', L(list, 9), list += id, L(list, 10);
            escapeTo(list, web::initials(r.fromName));
            L(list, 11), escapeTo(list, r.fromAddress), L(list, 12), escapeTo(list, r.fromName);
            L(list, 13), list += email, L(list, 14), list += id, L(list, 15), escapeTo(list, r.subject);
            L(list, 16), escapeTo(list, web::truncateText(r.snippet, 80)), L(list, 17);
            for (const auto& l : r.labels) {
                L(list, 18), escapeTo(list, l.color), L(list, 19), escapeTo(list, l.name), L(list, 20);
            }
            L(list, 21), escapeTo(list, r.date), L(list, 22);
        }
        L(list, 23);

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
        P(html, 10), P(html, 15), P(html, 16), html += " true ", P(html, 17), P(html, 21), P(html, 22), P(html, 26);
        P(html, 27), html += email, P(html, 28), P(html, 29), P(html, 30), P(html, 32), P(html, 34), P(html, 36);
        escapeTo(html, web::initials(email)), P(html, 37), escapeTo(html, email), P(html, 38), escapeTo(html, email);
        P(html, 39), P(html, 41), P(html, 52), P(html, 59), P(html, 77);
        // The label tree: the labels have no parents, so each is a root.
        P(html, 99);
        for (const auto& l : labels) {
            std::string id = std::to_string(l.id);
            P(html, 100), html += id, P(html, 101), escapeTo(html, l.slug), P(html, 102), escapeTo(html, l.name);
            P(html, 103), P(html, 106), P(html, 107), html += email, P(html, 108), html += l.slug, P(html, 109);
            if (l.slug == "inbox") P(html, 110);
            P(html, 111);
            if (l.slug == "inbox") P(html, 112);
            else if (l.slug == "starred") P(html, 113);
            else if (l.slug == "sent") P(html, 114);
            else if (l.slug == "drafts") P(html, 115);
            else if (l.slug == "trash") P(html, 116);
            else if (l.slug == "spam") P(html, 117);
            else P(html, 118), escapeTo(html, l.color), P(html, 119);
            P(html, 120), escapeTo(html, l.name), P(html, 121);
            if (l.unreadCount > 0) P(html, 122), html += std::to_string(l.unreadCount), P(html, 123);
            P(html, 124), html += id, P(html, 125), escapeTo(html, l.name), P(html, 126), escapeTo(html, l.color);
            P(html, 127), html += "0", P(html, 128), P(html, 132);
            if (l.slug == "inbox") P(html, 133), html += email, P(html, 134), P(html, 136);
            P(html, 137);
        }
        P(html, 138);
        P(html, 78), html += email, P(html, 79), P(html, 81), html += "12", P(html, 82), html += email, P(html, 83);
        P(html, 85), html += "1222", P(html, 86), P(html, 92), P(html, 93), html += list, P(html, 94), P(html, 96);
        P(html, 98), P(html, 139), P(html, 153);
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
