// Parse trees of templates; shared by the parser, the escaper and the executor.
#pragma once

#include "platform/result.h"
#include "platform/tmpl/value.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillmar::tmpl {

using Func = std::function<Result<Value>(std::span<const Value>)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Pipe;

// The built-ins that need their arguments unevaluated (and, or) or that the
// executor evaluates over operands in place (not and the comparisons); every
// other function is called through a Func.
enum class Special : uint8_t { None, And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge };

// Where a map lookup last found its key, tried first the next time: the
// records of one list have the same keys, so a field is found at once. Read
// and written by every execution of the tree, relaxed; a stale position only
// costs the search.
struct LookupHint {
    LookupHint() = default;
    LookupHint(const LookupHint& o) : at(o.at.load(std::memory_order_relaxed)) {}
    LookupHint& operator=(const LookupHint& o) {
        at.store(o.at.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    mutable std::atomic<uint32_t> at{0};
};

struct Arg {
    enum class Type : uint8_t { Field, Var, Dot, Nil, Const, Ident, Pipe };
    Type type = Type::Dot;
    std::string name;                 // Ident: function name; Var: "$x"
    std::vector<std::string> chain;   // fields after the operand: .A.B
    std::array<LookupHint, 2> hints;  // of the first two fields of the chain
    Value constant;
    std::shared_ptr<const Pipe> pipe;
    const Func* fn = nullptr;  // Ident, resolved when parsed
    Special special = Special::None;
};

struct Cmd {
    std::vector<Arg> args;
};

struct Pipe {
    std::vector<std::string> decl;  // "$i", "$v"
    bool assign = false;            // "=" rather than ":="
    std::vector<Cmd> cmds;
};

// How an action's value is made safe for the place it stands; chosen once,
// when the template is escaped.
enum class Esc : uint8_t {
    Html,
    Rcdata,
    Attr,
    Nospace,
    AttrName,
    UrlFilter,
    UrlNorm,
    UrlEsc,
    Srcset,
    JsVal,
    JsStr,
    JsTmpl,
    JsRegexp,
    CssValue,
    CssStr,
    Comment,
    Call,
};

struct EscStep {
    Esc esc;
    const Func* fn = nullptr;  // Call: a predefined escaper the template named itself
};

struct Tree;
struct Node;

// One entry of a node list as the executor walks it: static text and
// actions that are one field of the dot ({{.Subject}}) carry what they are
// written from, so that a list is read in order from one array rather than
// node by node through their pointers.
struct Step {
    enum class Kind : uint8_t { Text, Field, Node };
    Kind kind = Kind::Node;
    // Field: escaped by one step other than a call or a script value, esc,
    // which the executor applies itself.
    bool plain = false;
    Esc esc = Esc::Html;
    uint32_t size = 0;                 // Text: its length; Field: the key's
    const char* data = nullptr;        // Text: the bytes written; Field: the key
    const LookupHint* hint = nullptr;  // Field
    const Node* node = nullptr;        // Field (its escaping steps) and Node
};
using Steps = std::vector<Step>;

struct Node {
    enum class Type : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
    Type type = Type::Text;
    int line = 0;
    std::string text;  // Text: what is written; Template: the called name
    std::string orig;  // Text: the source text, which context analysis reads
    std::string src;   // the action's source, for error messages
    Pipe pipe;
    bool hasPipe = false;
    std::vector<std::unique_ptr<Node>> list, elseList;
    // If, With, Range: the steps of list and elseList, made once their nodes
    // are escaped; empty until then, when the executor walks the nodes.
    std::vector<Step> listSteps, elseSteps;
    std::vector<EscStep> esc;  // Action
    // Action: the template ended its pipeline with a predefined escaper that
    // now runs as an escaping step: 1 = skip the last command, 2 = replace it
    // by the printed form of its arguments.
    uint8_t predef = 0;
    const Tree* target = nullptr;  // Template: resolved when escaped; the set owns the tree

    std::unique_ptr<Node> clone() const;
};

using NodeList = std::vector<std::unique_ptr<Node>>;

struct Tree {
    std::string name;
    std::string parseName;  // the text the tree came from, for error messages
    NodeList root;
    Steps rootSteps;  // made once the tree is escaped, as Node::listSteps
};

NodeList cloneList(const NodeList& list);

// The steps of an escaped node list; they point into its nodes.
Steps stepsOf(const NodeList& list);

}  // namespace quillmar::tmpl
