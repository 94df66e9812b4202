// The HTML template engine.
//
// A Template is a set of named templates written in the double-brace action
// syntax and executed with a Value:
//
//     tmpl::FuncMap funcs = {{"initials", initialsFn}};      // name -> Func
//     tmpl::Template set("shell", funcs);                     // funcs fixed here
//     if (auto r = set.parse(shellText); !r) ...              // defines join the set
//     if (auto r = set.parse("sidebar", sidebarText); !r) ... // more files, same set
//     auto html = set.execute("shell", tmpl::Value::map({{"Email", email},
//                                                        {"Content", tmpl::Value::html(body)}}));
//
// Syntax: {{.Field.Sub}} (map keys), {{$}} and {{$x := pipeline}} / {{$x = ...}},
// pipelines with | and (parenthesised) calls, {{if}} {{else if}} {{else}} {{end}},
// {{range $i, $v := .List}} {{break}} {{continue}} {{else}} {{end}} (maps in key
// order), {{with}} {{else with}}, {{define "name"}}...{{end}}, {{template "name" .X}},
// {{block "name" .}}...{{end}}, {{/* comments */}}, and {{- / -}} to trim the
// white space beside an action. Built-ins: and or not len index slice print
// printf println eq (several operands) ne lt le gt ge html js urlquery; eq and
// the order comparisons mix Int and Double. A Func of the set's FuncMap with
// the same name takes the built-in's place.
//
// Escaping is contextual: when a template is first executed (or prepared) the
// engine follows its static text through the HTML grammar and gives each
// action the escaping of the place it stands in: element text, attribute
// name, quoted or unquoted attribute value, URL attribute (a scheme other
// than http, https or mailto becomes "#ZgotmplZ"), event handler attribute and
// <script> (values become JSON literals), style attribute and <style> (unsafe
// values become "ZgotmplZ"), <title>/<textarea>. Values of the trusted kinds
// (Value::html, htmlAttr, url, js, css) pass their own context unescaped.
// Template comments and the comments of HTML, scripts and style sheets do not
// reach the output (a stray "<" in text is written as &lt;). Branches that
// end in different contexts, and templates that end inside a tag, are errors.
//
// A Func gets the evaluated operands in order, a piped value last
// ({{.A | f 1}} calls f(1, .A)); it returns a Value, a trusted one for markup
// or script text it built safely, or fail(...) to stop the execution with
// "error calling f: ...". Funcs are called from many threads: keep no state.
// Records are maps (Value::map, Value::fromJson); a missing key reads as
// null, which prints as nothing and is false.
//
// Errors read "template: shell:12: function \"foo\" not defined". After parsing
// a set is read-only: execute it from any number of threads.
#pragma once

#include "platform/result.h"
#include "platform/tmpl/ast.h"
#include "platform/tmpl/value.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillmar::tmpl {

class Template {
public:
    explicit Template(std::string name, FuncMap funcs = {});
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;

    const std::string& name() const;

    // Parses text as the template name(), or as `name`; the {{define}}s in it
    // join the set (a later definition replaces an earlier one). A text
    // that is only white space and defines leaves an existing template of
    // its name alone. Fails once the set has been executed.
    Result<void> parse(std::string_view text);
    Result<void> parse(std::string_view name, std::string_view text);

    // Whether the set has a template of this name.
    bool lookup(std::string_view name) const;

    // Escapes `name` now rather than on first execution, so that start-up can
    // report its context errors.
    Result<void> prepare(std::string_view name) const;

    // Renders into a new string; on failure only the error.
    Result<std::string> execute(const Value& data) const;
    Result<std::string> execute(std::string_view name, const Value& data) const;
    // Appends to out; on failure out is left as it was.
    Result<void> executeTo(std::string& out, std::string_view name, const Value& data) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::tmpl
