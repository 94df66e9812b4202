// The template values' JSON writer: what it writes, nlohmann reads back as
// the same document (the input is any JSON document).
#include "fuzz_check.h"

#include "platform/tmpl/value.h"

#include <nlohmann/json.hpp>

#include <cmath>

using quillmar::tmpl::Value;
using nlohmann::json;

namespace {

// Compares by value rather than by stored type, since a number may come back as another JSON type:
// 1 and 1.0 count as equal. Arrays must agree in order, objects only in their keys and values.
bool same(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>(), y = b.get<double>();
        // The equality test settles two zeros, where the relative bound is 0. The bound grows with
        // the numbers: near 1e12 a difference up to 1000 passes.
        return x == y || std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b is enough to rule out extra keys in b.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (!b.contains(it.key()) || !same(it.value(), b.at(it.key()))) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const json in = json::parse(data, data + size, nullptr, false);
    if (in.is_discarded()) {
        // Not JSON: the bytes as one text value.
        std::string out;
        Value(std::string_view(reinterpret_cast<const char*>(data), size)).writeJson(out);
        if (json::parse(out, nullptr, false).is_discarded()) std::fprintf(stderr, "written: %s\n", out.c_str());
        FUZZ_CHECK(!json::parse(out, nullptr, false).is_discarded());
        return 0;
    }
    std::string out;
    if (!Value::fromJson(in).writeJson(out)) return 0;
    const json back = json::parse(out, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(same(in, back));
    // Angle brackets inside strings have to be written as escapes; the comparison above already
    // showed that they read back unchanged.
    FUZZ_CHECK(out.find('<') == std::string::npos && out.find('>') == std::string::npos);
    return 0;
}
