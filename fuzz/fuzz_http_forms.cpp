// Form bodies (url-encoded and multipart), cookies and the query as handlers
// read them from a request. The input's first line is the Content-Type, the
// second the Cookie header, the third the query; the rest is the body.
#include "fuzz_check.h"

#include "platform/http/request.h"

#include <filesystem>
#include <string>

using namespace quillmar;
using namespace quillmar::http;

namespace {

std::string_view line(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view rest = fuzzText(data, size);
    Request req;
    req.method = "POST";
    req.headers.add("Content-Type", line(rest));
    req.headers.add("Cookie", line(rest));
    req.rawQuery = std::string(line(rest));
    req.body = std::string(rest);
    req.bodySize = req.body.size();
    static const std::filesystem::path temp = std::filesystem::temp_directory_path();
    if (auto form = req.form({.maxMemoryBytes = 256, .tempDir = temp})) {
        for (const FormFile& f : form->files) {
            auto text = f.read();
            FUZZ_CHECK(text && text->size() == f.size);
        }
        (void)form->value("name");
    }
    (void)req.cookie("session");
    (void)req.cookie("");
    (void)req.queryPairs();
    (void)req.query("q");
    // Encoding and decoding of query components and paths are inverses.
    const std::string raw(req.body);
    FUZZ_CHECK(decodeQueryComponent(encodeQueryComponent(raw)) == raw);
    if (auto path = decodePath(encodePath(raw))) FUZZ_CHECK(*path == raw);
    (void)parseQuery(raw);
    (void)decodePath(raw);
    return 0;
}
