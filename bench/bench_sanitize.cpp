// The mail-HTML sanitiser: its rate on a 203 KB newsletter, and the time it
// takes for 5 MB bodies of the shapes that cost the parser most. Linear
// means a costly shape takes about as long per byte as ordinary mail; the
// ratio is the slowest shape's time per byte over the newsletter's. Each
// output is checked: its size, that its elements are balanced, and whether
// the sanitiser cut it at its own bounds; a cut shape did less work, so it is
// reported apart and not counted in the ratio, and every shape, cut or not,
// is held to the 2 s a body may cost.
//
// Then the message view (page and fragment, through their handler, on a
// SQLite file) of a 20 MB HTML body, three rounds: the time of each view,
// the process's peak resident memory during it and its resident memory after
// ("view" runs only this).
#include "harness.h"

#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "server/handlers/message_view.h"
#include "web/sanitize.h"

#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string repeat(std::string_view unit, std::size_t size, std::string_view prefix = {}) {
    std::string s(prefix);
    while (s.size() < size) s += unit;
    return s;
}

// Whether every element opened in the sanitiser's output is closed, in order.
// The output is serialised markup: quoted attributes, escaped text.
bool balanced(std::string_view html) {
    static const std::set<std::string, std::less<>> kVoid = {"area", "br", "col", "hr", "img", "wbr", "source"};
    std::vector<std::string> open;
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (html.compare(at, 4, "<!--") == 0) {
            at = html.find("-->", at);
            if (at == std::string_view::npos) return false;
            continue;
        }
        const bool closing = at + 1 < html.size() && html[at + 1] == '/';
        std::size_t nameStart = at + (closing ? 2 : 1), nameEnd = nameStart;
        while (nameEnd < html.size() &&
               (std::isalnum(static_cast<unsigned char>(html[nameEnd])) || html[nameEnd] == '-'))
            ++nameEnd;
        std::string name(html.substr(nameStart, nameEnd - nameStart));
        std::size_t end = html.find('>', nameEnd);
        if (name.empty() || end == std::string_view::npos) return false;
        if (closing) {
            if (open.empty() || open.back() != name) return false;
            open.pop_back();
        } else if (!kVoid.contains(name) && html[end - 1] != '/') {
            open.push_back(std::move(name));
        }
        at = end;
    }
    return open.empty();
}

long statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

// A view of a 20 MB body the way the server answers it, on a fresh SQLite file.
int measureView(const std::string& weekly) {
    namespace qm = quillmar;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-sanitize-view-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bench::cleanup = [dir] { std::filesystem::remove_all(dir); };
    qm::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = (dir / "view.db").string();
    cfg.encryptionKey.fill(7);
    cfg.origin = "http://localhost:5174";
    bench::must(qm::db::connect(cfg), "connect");
    auto pool = qm::db::poolIfConnected();
    const std::string owner = "ann@example.com";
    bench::must(pool->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)",
                           {owner, *cfg.encryptPassword("secret")}),
                "user");
    bench::must(qm::db::ensureSystemLabels(*pool, owner), "labels");
    int64_t id = 0;
    {
        const std::string body = repeat(weekly, 20u << 20);
        auto row = pool->exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, body_html, body_text, "
            "body_fetched, internal_date) VALUES (?, '<big@bench>', 'Big', 'c@example.com', 'C', ?, '', 1, ?)",
            {owner, body, qm::sql::Time(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1})});
        bench::must(row, "message");
        id = row->lastInsertId;
    }
    bench::must(pool->exec("INSERT INTO message_flags (email, message_id, is_read) VALUES (?, ?, 1)", {owner, id}),
                "flags");
    auto inbox = qm::db::getLabelBySlug(*pool, owner, "inbox");
    bench::must(inbox, "inbox");
    bench::must(pool->exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                           {owner, id, (*inbox)->id}),
                "label");
    bench::must(qm::db::backfillMailboxCounters(*pool), "counters");
    qm::handlers::MessageViewHandler handler(cfg, qm::handlers::MessageFetch{});
    ::malloc_trim(0);
    std::printf("20 MB newsletter body; resident at start %ld MB\n", statusKB("VmRSS:") >> 10);
    for (int round = 0; round < 3; ++round) {
        for (bool fragment : {false, true}) {
            qm::http::Request req;
            req.method = "GET";
            req.path = req.rawPath = "/mailbox/" + owner + "/inbox/" + std::to_string(id);
            if (fragment) req.headers.set("HX-Request", "true");
            req.context.email = req.context.sessionEmail = owner;
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here
            qm::http::Response res;
            const auto start = std::chrono::steady_clock::now();
            fragment ? handler.messageDetailFragment(req, res) : handler.messageDetail(req, res);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (res.status != 200) bench::die("the view answered " + std::to_string(res.status) + ": " + res.body());
            std::printf("  %-8s %8.0f ms, peak %4ld MB, resident after %4ld MB\n", fragment ? "fragment" : "page", ms,
                        statusKB("VmHWM:") >> 10, statusKB("VmRSS:") >> 10);
        }
    }
    pool->close();
    bench::cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::runFromOwnFolder();
    // "newsletter": the rate alone (for builds whose costly shapes take minutes).
    const bool letterOnly = argc > 1 && std::string_view(argv[1]) == "newsletter";
    const bool viewOnly = argc > 1 && std::string_view(argv[1]) == "view";
    using quillmar::web::safeHTML;
    const quillmar::web::OwnOrigin own("http://localhost:5174");
    const std::string weekly =
        readFile(std::string(QM_SOURCE_DIR) + "/tests/fixtures/mail-html/newsletter-weekly.html");
    if (weekly.empty()) {
        std::fprintf(stderr, "newsletter fixture missing\n");
        return 1;
    }
    if (viewOnly) return measureView(weekly);
    const std::string newsletter = repeat(weekly, 203 * 1024);
    auto letter = bench::measure("newsletter 203 KB", 7, 10, [&] { (void)safeHTML(newsletter, own); });
    bench::print(letter);
    const double letterPerByte = letter.medianMicros / static_cast<double>(newsletter.size());
    std::printf("%-40s %12.1f MB/s\n", "  rate", newsletter.size() / letter.medianMicros);

    if (letterOnly) return 0;
    constexpr std::size_t kSize = 5u << 20;
    std::string formatting;
    for (int i = 0; i < 40; ++i) formatting += "<font face=\"f" + std::to_string(i) + "\">";
    struct Shape {
        const char* name;
        std::string body;
    };
    std::vector<Shape> shapes = {
        {"5 MB empty comments", repeat("<!---->", kSize) + "end"},
        {"5 MB comments, one left open", repeat("<!--x-->", kSize) + "<!-- end"},
        {"5 MB ruby parts without ruby", repeat("<rt><rp><rb>x", kSize)},
        {"5 MB reopened formatting", repeat("<p>x", kSize, formatting)},
        {"5 MB formatting with long attributes",
         repeat("<div>x</div>", kSize, "<b title=\"" + std::string(60000, 'a') + "\">")},
        {"5 MB deep nesting", repeat("<div><span>", kSize)},
        // Formatting the parser repairs by nesting: end tags it ignores inside
        // table cells, blocks that stay open when their formatting closes,
        // misnested pairs, formatting reopened in every paragraph.
        {"5 MB formatting closed outside its cell", repeat("<b><table><td>x</b>", kSize)},
        {"5 MB formatting closed around a block", repeat("<b><div>x</b>", kSize)},
        {"5 MB misnested formatting pairs", repeat("<b><i>x</b>y</i>", kSize)},
        {"5 MB paragraphs reopening formatting", repeat("<p><b><i>x", kSize)},
        {"5 MB unclosed links", repeat("<a href=\"https://a.example/\">x", kSize)},
        {"5 MB plain paragraphs",
         repeat("<p>Hello <b>reader</b>, <a href=\"https://a.example/\">here</a>.</p>\n", kSize)},
    };
    if (!balanced(safeHTML(newsletter, own))) {
        std::fprintf(stderr, "the newsletter's output is not balanced markup\n");
        return 1;
    }
    double worstPerByte = 0, slowestMicros = 0;
    std::string slowest;
    std::vector<std::string> cut;
    for (const Shape& s : shapes) {
        std::string out;
        auto m = bench::measure(s.name, 3, 1, [&] { out = safeHTML(s.body, own); });
        bench::print(m);
        if (m.medianMicros > slowestMicros) {
            slowestMicros = m.medianMicros;
            slowest = s.name;
        }
        const bool truncated = out.find(quillmar::web::kTruncatedNotice) != std::string::npos;
        std::printf("%-40s %9zu bytes out (%.2f of the input)%s\n", "  output", out.size(),
                    double(out.size()) / double(s.body.size()), truncated ? ", cut at the sanitiser's bounds" : "");
        if (!balanced(out)) {
            std::fprintf(stderr, "%s: the output is not balanced markup\n", s.name);
            return 1;
        }
        if (truncated) {
            cut.push_back(s.name);
            continue;
        }
        worstPerByte = std::max(worstPerByte, m.medianMicros / static_cast<double>(s.body.size()));
    }
    for (const auto& name : cut) std::printf("cut, not in the ratio: %s\n", name.c_str());
    std::printf("slowest shape: %s, %.0f ms (bound 2000 ms)%s\n", slowest.c_str(), slowestMicros / 1000,
                slowestMicros > 2e6 ? ", OVER" : "");
    shapes.clear();  // the view's memory is measured without them
    shapes.shrink_to_fit();
    if (measureView(weekly) != 0) return 1;
    bench::printRatio(worstPerByte, letterPerByte);
    return 0;
}
