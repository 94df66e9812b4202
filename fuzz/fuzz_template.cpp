// The template engine: the input is a template text, parsed with the page
// helpers and executed on a fixed record.
#include "fuzz_check.h"

#include "platform/tmpl/template.h"
#include "web/template_funcs.h"

using namespace quillmar;

namespace {

const tmpl::Value& record() {
    static const tmpl::Value r = tmpl::Value::map({
        {"Email", tmpl::Value("user@example.com")},
        {"Count", tmpl::Value(int64_t{3})},
        {"Ratio", tmpl::Value(0.5)},
        {"Flag", tmpl::Value(true)},
        {"Body", tmpl::Value::html("<p>hi</p>")},
        {"List", tmpl::Value::list({tmpl::Value("a"), tmpl::Value(int64_t{2}), tmpl::Value()})},
        {"Map", tmpl::Value::map({{"Name", tmpl::Value("<b>")}, {"ID", tmpl::Value(int64_t{9})}})},
    });
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    tmpl::Template t("fuzz", web::templateFuncs(web::OwnOrigin("https://mail.example.com")));
    if (!t.parse(fuzzText(data, size))) return 0;
    (void)t.execute(record());
    return 0;
}
