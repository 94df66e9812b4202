// The mail-HTML sanitiser: its rate on a 203 KB newsletter, and the time it
// takes for 5 MB bodies of the shapes that cost the parser most. Linear
// means a costly shape takes about as long per byte as ordinary mail; the
// ratio is the slowest shape's time per byte over the newsletter's.
#include "harness.h"

#include "web/sanitize.h"

#include <cstdio>
#include <fstream>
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
    double worstPerByte = 0;
    for (const Shape& s : shapes) {
        auto m = bench::measure(s.name, 3, 1, [&] { (void)safeHTML(s.body, own); });
        bench::print(m);
        worstPerByte = std::max(worstPerByte, m.medianMicros / static_cast<double>(s.body.size()));
    }
    bench::printRatio(worstPerByte, letterPerByte);
    return 0;
}
