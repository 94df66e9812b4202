// The escaping and filtering steps the escaper puts after actions. Each
// appends its output; `k` is the kind of the value the text came from, so
// trusted content can pass its own context.
#pragma once

#include "platform/tmpl/ast.h"

#include <string>
#include <string_view>

namespace quillmar::tmpl {

// What an unsafe value is replaced by where no escaping can make it safe.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

void applyEsc(Esc e, std::string_view s, Kind k, std::string& out);

// Whether the Attr step would write s unchanged.
bool attrClean(std::string_view s);

// Whether step e writes the printed form of every integer and boolean
// (digits, '-', true, false) unchanged.
constexpr bool printsPlain(Esc e) {
    switch (e) {
        case Esc::Html:
        case Esc::Rcdata:
        case Esc::Attr:
        case Esc::Nospace:
        case Esc::UrlFilter:
        case Esc::UrlNorm:
        case Esc::UrlEsc:
        case Esc::JsStr:
        case Esc::JsTmpl:
        case Esc::CssValue:
        case Esc::CssStr: return true;
        default: return false;
    }
}

// Text made safe for element content and quoted attribute values: < > & ' "
// as entities, NUL as U+FFFD. The html function writes this, and so do the
// helpers that build markup themselves.
void htmlEscape(std::string_view s, std::string& out);

// A script value: trusted JS as is, anything else as a JSON literal with
// the characters that could end a script or an attribute escaped.
void jsValEscape(const Value& v, std::string& out);

}  // namespace quillmar::tmpl
