// The mail-HTML sanitiser: its rate on a 203 KB newsletter, and the time it
// takes for 5 MB bodies of the shapes that cost the parser most. Linear
// means a costly shape takes about as long per byte as ordinary mail; the
// ratio is the slowest shape's time per byte over the newsletter's. Each
// output is checked: its size, that its elements are balanced, and whether
// the sanitiser cut it at its own bounds; a cut shape did less work, so it is
// reported apart and not counted in the ratio.
#include "harness.h"

#include "web/sanitize.h"

#include <cctype>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    // "newsletter": the rate alone (for builds whose costly shapes take minutes).
    const bool letterOnly = argc > 1 && std::string_view(argv[1]) == "newsletter";
    using quillmar::web::safeHTML;
    const quillmar::web::OwnOrigin own("http://localhost:5174");
    const std::string weekly =
        readFile(std::string(QM_SOURCE_DIR) + "/tests/fixtures/mail-html/newsletter-weekly.html");
    if (weekly.empty()) {
        std::fprintf(stderr, "newsletter fixture missing\n");
        return 1;
    }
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
    const std::vector<Shape> shapes = {
        {"5 MB empty comments", repeat("<!---->", kSize) + "end"},
        {"5 MB comments, one left open", repeat("<!--x-->", kSize) + "<!-- end"},
        {"5 MB ruby parts without ruby", repeat("<rt><rp><rb>x", kSize)},
        {"5 MB reopened formatting", repeat("<p>x", kSize, formatting)},
        {"5 MB formatting with long attributes",
         repeat("<div>x</div>", kSize, "<b title=\"" + std::string(60000, 'a') + "\">")},
        {"5 MB deep nesting", repeat("<div><span>", kSize)},
        {"5 MB plain paragraphs",
         repeat("<p>Hello <b>reader</b>, <a href=\"https://a.example/\">here</a>.</p>\n", kSize)},
    };
    if (!balanced(safeHTML(newsletter, own))) {
        std::fprintf(stderr, "the newsletter's output is not balanced markup\n");
        return 1;
    }
    double worstPerByte = 0;
    std::vector<std::string> cut;
    for (const Shape& s : shapes) {
        std::string out;
        auto m = bench::measure(s.name, 3, 1, [&] { out = safeHTML(s.body, own); });
        bench::print(m);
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
    bench::printRatio(worstPerByte, letterPerByte);
    return 0;
}
