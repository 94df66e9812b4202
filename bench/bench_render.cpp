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
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tmpl = quillmar::tmpl;
namespace web = quillmar::web;
namespace models = quillmar::models;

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
            default: out += c;
        }
    }
}

// The page's static text: the prepared layout with its actions cut out, in
// pieces, so the reference copies the same bytes the engine copies.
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

}  // namespace

int main() {
    auto base = web::loadTemplate("layouts/base.html");
    auto sidebar = web::loadTemplate("partials/contacts_sidebar.html");
    if (!base || !sidebar) {
        std::fprintf(stderr, "templates: %s\n", (!base ? base.error() : sidebar.error()).message.c_str());
        return 1;
    }
    tmpl::Template content("content_only", web::templateFuncs());
    tmpl::Template shell("shell", web::templateFuncs());
    if (auto r = content.parse(kListTemplate); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    if (auto r = shell.parse(*base + "\n" + *sidebar); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;

    const auto rows = makeRows();
    const auto labels = sidebarLabels();
    const std::string email = "bench.user@example.org";

    auto renderList = [&] {
        tmpl::List messages;
        for (const auto& r : rows) {
            tmpl::List ls;
            for (const auto& l : r.labels) ls.push_back(web::labelValue(l));
            messages.push_back(tmpl::Value(tmpl::Map{
                {"ID", r.id}, {"IsRead", r.isRead}, {"FromName", r.fromName}, {"FromAddress", r.fromAddress},
                {"Subject", r.subject}, {"Snippet", r.snippet}, {"Date", r.date}, {"Labels", tmpl::Value(std::move(ls))}}));
        }
        auto record = tmpl::Value(tmpl::Map{{"Email", email}, {"LabelName", "Inbox"}, {"Total", 1234},
                                            {"Messages", tmpl::Value(std::move(messages))}});
        std::string body;
        body.reserve(64 * 1024);
        if (!content.executeTo(body, "mailbox_content", record)) std::abort();
        return body;
    };
    auto renderShell = [&](std::string body) {
        tmpl::List labelValues;
        for (const auto& l : labels) labelValues.push_back(web::labelValue(l));
        auto page = tmpl::Value(tmpl::Map{
            {"Email", email}, {"SessionEmail", email}, {"IsAdmin", false}, {"Labels", tmpl::Value(std::move(labelValues))},
            {"TotalUnread", 12}, {"TotalRead", 1222}, {"DarkMode", false}, {"Content", tmpl::Value::html(std::move(body))},
            {"CurrentLabelSlug", "inbox"}, {"SidebarView", "messages"}});
        // Sized up front, as renderAppShell does.
        std::string html;
        html.reserve(body.size() + 160 * 1024);
        if (!shell.executeTo(html, "shell", page)) std::abort();
        if (html.size() < 1000) std::abort();
    };
    auto ours = [&] { renderShell(renderList()); };

    const auto pieces = staticPieces(*base);
    auto reference = [&] {
        std::string list;
        list.reserve(64 * 1024);
        list += "<div class=\"flex h-full flex-col\"><div class=\"flex items-center gap-2 border-b px-4 py-2\"><h2 "
                "class=\"text-lg font-semibold\">Inbox</h2><span class=\"text-sm text-gray-500\">1234 messages</span>"
                "</div><div id=\"message-list\" class=\"flex-1 overflow-y-auto\">";
        for (const auto& r : rows) {
            std::string id = std::to_string(r.id);
            list += "<div class=\"msg-row flex items-center gap-3 border-b px-4 py-2";
            if (!r.isRead) list += " font-semibold";
            list += "\" data-message-id=\"" + id + "\" data-is-read=\"" + (r.isRead ? "true" : "false") +
                    "\" onclick=\"onMessageRowClick(event, " + id + ")\"><input type=\"checkbox\" class=\"msg-checkbox\" "
                    "value=\"" + id + "\" onclick=\"event.stopPropagation()\"><span class=\"flex h-8 w-8 items-center "
                    "justify-center rounded-full bg-blue-600 text-xs text-white\">SO</span><span class=\"w-48 truncate\" "
                    "title=\"";
            escapeTo(list, r.fromAddress);
            list += "\">";
            escapeTo(list, r.fromName);
            list += "</span><a href=\"/mailbox/" + email + "/inbox/" + id + "\" class=\"flex-1 truncate\">";
            escapeTo(list, r.subject);
            list += " <span class=\"text-gray-500\">";
            escapeTo(list, std::string_view(r.snippet).substr(0, 80));
            list += "...</span></a>";
            for (const auto& l : r.labels) {
                list += "<span class=\"rounded px-1 text-xs\" style=\"color: " + l.color + "\">";
                escapeTo(list, l.name);
                list += "</span>";
            }
            list += "<span class=\"text-xs text-gray-500\">" + r.date + "</span></div>";
        }
        list += "</div></div>";

        std::string html;
        html.reserve(list.size() + 160 * 1024);
        // The layout's static text with the sidebar's values between its pieces.
        for (size_t i = 0; i < pieces.size(); ++i) {
            html += pieces[i];
            if (i == 20) {
                for (const auto& l : labels) {
                    html += "<div class=\"label-node\" data-label-id=\"" + std::to_string(l.id) + "\" data-slug=\"";
                    escapeTo(html, l.slug);
                    html += "\"><a href=\"/mailbox/" + email + "/";
                    escapeTo(html, l.slug);
                    html += "\">";
                    escapeTo(html, l.name);
                    html += "</a></div>";
                }
            }
        }
        html += list;
        if (html.size() < 1000) std::abort();
    };

    auto a = bench::measure("engine: shell + 50-row list", kRounds, kIterations, ours);
    auto b = bench::measure("concatenation: same page", kRounds, kIterations, reference);
    const std::string listBody = renderList();
    auto listOnly = bench::measure("  of which the list", kRounds, kIterations, [&] { (void)renderList(); });
    auto shellOnly = bench::measure("  of which the shell", kRounds, kIterations, [&] { renderShell(listBody); });
    bench::print(a);
    bench::print(listOnly);
    bench::print(shellOnly);
    bench::print(b);
    bench::printRatio(a.medianMicros, b.medianMicros);
    return 0;
}
