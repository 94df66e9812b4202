#include "platform/tmpl/exec.h"

#include "platform/tmpl/append.h"
#include "platform/tmpl/builtins.h"
#include "platform/tmpl/escapers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <optional>

namespace quillmar::tmpl {
namespace {

constexpr int kMaxDepth = 1000;
const std::string kDollar = "$";
const Value kNull;

enum class Flow { Normal, Break, Continue };

// Arguments of one call, on the stack for the usual few; only the slots in
// use are constructed.
class ArgBuf {
public:
    ArgBuf() = default;
    ArgBuf(const ArgBuf&) = delete;
    ArgBuf& operator=(const ArgBuf&) = delete;
    ~ArgBuf() {
        for (size_t i = 0; i < std::min(n_, kSmall); ++i) small(i)->~Value();
    }
    // A copy is made in its slot, not copied and then moved there.
    void push(const Value& v) {
        if (n_ >= kSmall) return push(Value(v));
        new (small(n_)) Value(v);
        ++n_;
    }
    void push(Value&& v) {
        if (n_ < kSmall) {
            new (small(n_)) Value(std::move(v));
        } else {
            if (big_.empty()) {
                big_.reserve(n_ + 1);
                for (size_t i = 0; i < kSmall; ++i) big_.push_back(*small(i));
            }
            big_.push_back(std::move(v));
        }
        ++n_;
    }
    std::span<const Value> span() const {
        return n_ <= kSmall ? std::span<const Value>(small(0), n_) : std::span<const Value>(big_);
    }

private:
    static constexpr size_t kSmall = 4;
    Value* small(size_t i) { return std::launder(reinterpret_cast<Value*>(raw_)) + i; }
    const Value* small(size_t i) const { return std::launder(reinterpret_cast<const Value*>(raw_)) + i; }

    alignas(Value) unsigned char raw_[kSmall * sizeof(Value)];
    std::vector<Value> big_;
    size_t n_ = 0;
};

class Exec {
public:
    explicit Exec(std::string& out) : out_(out) {}

    Result<void> run(const Tree& t, const Value& dot) {
        if (++depth_ > kMaxDepth)
            return fail(fmt::format("template: {}: exceeded maximum template depth ({})", t.name, kMaxDepth));
        size_t savedBase = base_;
        const Tree* savedTree = tree_;
        base_ = vars_.size();
        tree_ = &t;
        vars_.emplace_back(&kDollar, dot);
        auto r = list(dot, t.root, t.rootSteps);
        vars_.resize(base_);
        base_ = savedBase;
        tree_ = savedTree;
        --depth_;
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    Error located(const Node& n, Error e) const {
        if (e.message.starts_with("template: ")) return e;
        e.message = fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", tree_->parseName, n.line, tree_->name,
                                n.src, e.message);
        return e;
    }

    Result<Flow> list(const Value& dot, const NodeList& nodes, const Steps& steps) {
        if (steps.size() != nodes.size()) return walk(dot, nodes);
        for (const Step& s : steps) {
            if (s.kind == Step::Kind::Text) {
                appendBytes(out_, s.data, s.size);
                continue;
            }
            if (s.kind == Step::Kind::Field && dot.kind() == Kind::Map) {
                const Value& v = fieldOf(dot, s);
                if (s.plain && printPlain(s.esc, v)) continue;
                auto e = emit(*s.node, v);
                if (!e) return std::unexpected(located(*s.node, e.error()));
                continue;
            }
            auto r = node(dot, *s.node);
            if (!r) return r;
            if (*r != Flow::Normal) return r;
        }
        return Flow::Normal;
    }

    // A list whose steps were not made: nodes the escaper did not reach.
    Result<Flow> walk(const Value& dot, const NodeList& nodes) {
        for (const auto& n : nodes) {
            auto r = node(dot, *n);
            if (!r) return r;
            if (*r != Flow::Normal) return r;
        }
        return Flow::Normal;
    }

    Result<Flow> node(const Value& dot, const Node& n) {
        switch (n.type) {
            case Node::Type::Text: out_ += n.text; return Flow::Normal;
            case Node::Type::Action: {
                if (const Value* r = n.pipe.decl.empty() ? ref(dot, n.pipe, n.predef) : nullptr) {
                    auto e = emit(n, *r);
                    if (!e) return std::unexpected(located(n, e.error()));
                    return Flow::Normal;
                }
                if (n.pipe.decl.empty() && n.predef == 0 && n.pipe.cmds.size() == 1) {
                    if (auto v = callInPlace(dot, n.pipe.cmds[0])) {
                        if (!*v) return std::unexpected(located(n, v->error()));
                        auto e = emit(n, **v);
                        if (!e) return std::unexpected(located(n, e.error()));
                        return Flow::Normal;
                    }
                }
                auto v = pipe(dot, n.pipe, n.predef);
                if (!v) return std::unexpected(located(n, v.error()));
                if (!n.pipe.decl.empty()) {
                    declare(n.pipe, *v);
                    return Flow::Normal;
                }
                auto r = emit(n, *v);
                if (!r) return std::unexpected(located(n, r.error()));
                return Flow::Normal;
            }
            case Node::Type::If:
            case Node::Type::With: {
                if (n.type == Node::Type::If && n.pipe.decl.empty() && n.pipe.cmds.size() == 1) {
                    // {{if eq .A "x"}}: the test alone decides, no value is made.
                    const Cmd& c = n.pipe.cmds[0];
                    if (c.args[0].type == Arg::Type::Ident && c.args[0].special >= Special::Not)
                        if (auto t = test(c.args[0].special, c, dot, nullptr))
                            return *t ? list(dot, n.list, n.listSteps) : list(dot, n.elseList, n.elseSteps);
                }
                // A value in place may become the dot of the body only when it
                // hangs from the dot: the body may declare or assign variables.
                bool inPlace = n.pipe.decl.empty() && (n.type == Node::Type::If || fromDot(n.pipe));
                if (const Value* r = inPlace ? ref(dot, n.pipe, 0) : nullptr) {
                    if (r->truthy()) return list(n.type == Node::Type::With ? *r : dot, n.list, n.listSteps);
                    return list(dot, n.elseList, n.elseSteps);
                }
                size_t mark = vars_.size();
                auto v = pipe(dot, n.pipe, 0);
                if (!v) return std::unexpected(located(n, v.error()));
                if (!n.pipe.decl.empty()) declare(n.pipe, *v);
                Result<Flow> r;
                if (v->truthy()) r = list(n.type == Node::Type::With ? *v : dot, n.list, n.listSteps);
                else r = list(dot, n.elseList, n.elseSteps);
                vars_.resize(mark);
                return r;
            }
            case Node::Type::Range: return range(dot, n);
            case Node::Type::Break: return Flow::Break;
            case Node::Type::Continue: return Flow::Continue;
            case Node::Type::Template: {
                if (!n.target)
                    return std::unexpected(located(n, Error{fmt::format("no such template \"{}\"", n.text)}));
                Value d;
                if (n.hasPipe) {
                    auto v = pipe(dot, n.pipe, 0);
                    if (!v) return std::unexpected(located(n, v.error()));
                    d = std::move(*v);
                }
                auto r = run(*n.target, d);
                if (!r) return std::unexpected(located(n, r.error()));
                return Flow::Normal;
            }
        }
        return Flow::Normal;
    }

    // key in the map m, tried first where the hint says; the hint then holds
    // where it was found. nullptr when absent.
    [[gnu::always_inline]] static const Value* findHinted(const Value& m, std::string_view key,
                                                          const LookupHint& hint) {
        uint32_t at = hint.at.load(std::memory_order_relaxed);
        const uint32_t was = at;
        const Value* v = m.find(key, at);
        if (at != was) hint.at.store(at, std::memory_order_relaxed);
        return v;
    }

    // The field of a map dot that a Field step names; null when absent.
    [[gnu::always_inline]] static const Value& fieldOf(const Value& dot, const Step& s) {
        const Value* v = findHinted(dot, std::string_view(s.data, s.size), *s.hint);
        return v ? *v : kNull;
    }

    // The values most rows are made of, text and numbers escaped by one step
    // ({{.Subject}}, {{.ID}}), written without the general path. False when
    // the value needs more than that step.
    [[gnu::always_inline]] bool printPlain(Esc e, const Value& v) {
        if (v.isText()) {
            applyEsc(e, v.str(), v.kind(), out_);
            return true;
        }
        if ((v.kind() == Kind::Int || v.kind() == Kind::Bool) && printsPlain(e)) {
            v.print(out_);
            return true;
        }
        return false;
    }

    Result<Flow> range(const Value& dot, const Node& n) {
        size_t mark = vars_.size();
        Value held;
        const Value* v = fromDot(n.pipe) ? ref(dot, n.pipe, 0) : nullptr;
        if (!v) {
            auto r = pipe(dot, n.pipe, 0);
            if (!r) return std::unexpected(located(n, r.error()));
            held = std::move(*r);
            v = &held;
        }
        const auto& decl = n.pipe.decl;
        for (const auto& d : decl) vars_.emplace_back(&d, Value());
        auto one = [&](const Value& key, const Value& elem) -> Result<Flow> {
            if (decl.size() == 1) vars_[mark].second = elem;
            if (decl.size() == 2) vars_[mark].second = key, vars_[mark + 1].second = elem;
            size_t inner = vars_.size();
            auto r = list(elem, n.list, n.listSteps);
            vars_.resize(inner);
            return r;
        };
        bool any = false;
        Result<Flow> r = Flow::Normal;
        switch (v->kind()) {
            case Kind::List:
                for (size_t i = 0; i < v->items().size(); ++i) {
                    any = true;
                    r = one(Value(int64_t(i)), v->items()[i]);
                    if (!r || *r == Flow::Break) break;
                }
                break;
            case Kind::Map:
                for (const auto& [k, e] : v->entries()) {
                    any = true;
                    r = one(decl.size() == 2 ? Value(k) : Value(), e);
                    if (!r || *r == Flow::Break) break;
                }
                break;
            case Kind::Int:
                for (int64_t i = 0; i < v->asInt(); ++i) {
                    any = true;
                    Value iv(i);
                    r = one(iv, iv);
                    if (!r || *r == Flow::Break) break;
                }
                break;
            case Kind::Null: break;
            default:
                vars_.resize(mark);
                return std::unexpected(located(n, Error{fmt::format("range can't iterate over {}", v->toString())}));
        }
        if (r && !any) r = list(dot, n.elseList, n.elseSteps);
        vars_.resize(mark);
        if (!r) return r;
        return Flow::Normal;
    }

    void declare(const Pipe& p, const Value& v) {
        const std::string& name = p.decl[0];
        if (p.assign) {
            for (size_t i = vars_.size(); i-- > base_;) {
                if (*vars_[i].first == name) {
                    vars_[i].second = v;
                    return;
                }
            }
        }
        vars_.emplace_back(&name, v);
    }

    const Value* var(const std::string& name) const {
        for (size_t i = vars_.size(); i-- > base_;)
            if (*vars_[i].first == name) return &vars_[i].second;
        return nullptr;
    }

    // An operand that names a value that already exists (a field, variable,
    // dot, constant or nil) is used in place. nullptr when it must be
    // computed or its lookup fails (the general path then reports why).
    const Value* operand(const Value& dot, const Arg& a) const {
        const Value* cur;
        switch (a.type) {
            case Arg::Type::Dot:
            case Arg::Type::Field: cur = &dot; break;
            case Arg::Type::Var: cur = var(a.name); break;
            case Arg::Type::Const: return &a.constant;
            case Arg::Type::Nil: return &kNull;
            default: return nullptr;
        }
        for (size_t i = 0; i < a.chain.size(); ++i) {
            if (!cur) return nullptr;
            if (cur->kind() == Kind::Map) {
                cur = field(*cur, a, i);
                if (!cur) return &kNull;
            } else if (cur->isNull()) {
                return &kNull;
            } else {
                return nullptr;
            }
        }
        return cur;
    }

    // Field i of a's chain in the map m, nullptr when absent.
    static const Value* field(const Value& m, const Arg& a, size_t i) {
        if (i >= a.hints.size()) return m.find(a.chain[i]);
        return findHinted(m, a.chain[i], a.hints[i]);
    }

    // Whether a pipeline is one field of the dot or the dot itself, which
    // live as long as the dot whatever a body does with variables.
    static bool fromDot(const Pipe& p) {
        if (p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return false;
        auto t = p.cmds[0].args[0].type;
        return t == Arg::Type::Field || t == Arg::Type::Dot;
    }

    // A pipeline that is one such operand.
    const Value* ref(const Value& dot, const Pipe& p, uint8_t predef) const {
        if (p.cmds.size() != 1 || predef != 0 || p.cmds[0].args.size() != 1) return nullptr;
        const Arg& a = p.cmds[0].args[0];
        if (a.type == Arg::Type::Const || a.type == Arg::Type::Nil) return nullptr;
        return operand(dot, a);
    }

    // not and the two-operand comparisons over operands read in place,
    // without a call; none when anything is unusual (arity, an operand that
    // fails, values that do not compare): the built-in then runs and reports.
    std::optional<bool> test(Special sp, const Cmd& c, const Value& dot, const Value* final) {
        size_t want = sp == Special::Not ? 1 : 2;
        size_t given = c.args.size() - 1;
        if (sp == Special::Eq && given > 2 && !final) return equalsAny(c, dot);
        if (given + (final ? 1 : 0) != want) return std::nullopt;
        const Value* ops[2] = {nullptr, nullptr};
        // Most operands are fields and constants, read in place.
        bool inPlace = true;
        for (size_t i = 0; i < want && inPlace; ++i) {
            ops[i] = i >= given ? final : operand(dot, c.args[i + 1]);
            inPlace = ops[i] != nullptr;
        }
        if (inPlace) return decide(sp, *ops[0], *ops[want - 1]);
        Value computed[2];
        for (size_t i = 0; i < want; ++i) {
            if (i >= given) {
                ops[i] = final;
                continue;
            }
            ops[i] = operand(dot, c.args[i + 1]);
            if (ops[i]) continue;
            auto v = arg(dot, c.args[i + 1]);
            if (!v) return std::nullopt;
            computed[i] = std::move(*v);
            ops[i] = &computed[i];
        }
        return decide(sp, *ops[0], *ops[want - 1]);
    }

    // eq a b c...: a equals one of the others, all read in place; none when
    // one must be computed or a pair does not compare.
    std::optional<bool> equalsAny(const Cmd& c, const Value& dot) const {
        const Value* a = operand(dot, c.args[1]);
        if (!a) return std::nullopt;
        for (size_t i = 2; i < c.args.size(); ++i) {
            const Value* b = operand(dot, c.args[i]);
            if (!b) return std::nullopt;
            auto equal = decide(Special::Eq, *a, *b);
            if (!equal || *equal) return equal;
        }
        return false;
    }

    // not a, or the comparison of a and b; none when they do not compare.
    static std::optional<bool> decide(Special sp, const Value& a, const Value& b) {
        if (sp == Special::Not) return !a.truthy();
        if (sp == Special::Eq || sp == Special::Ne) {
            if (a.isText() && b.isText()) return (a.str() == b.str()) == (sp == Special::Eq);
            auto r = valuesEqual(a, b);
            if (!r) return std::nullopt;
            return sp == Special::Eq ? *r : !*r;
        }
        bool swap = sp == Special::Le || sp == Special::Gt;
        auto r = valueLess(swap ? b : a, swap ? a : b);
        if (!r) return std::nullopt;
        return sp == Special::Lt || sp == Special::Gt ? *r : !*r;
    }

    Result<Value> pipe(const Value& dot, const Pipe& p, uint8_t predef) {
        // One helper call ({{if spamScoreGE .S 40}}, {{template "t" (dict ...)}}): its arguments in place.
        if (predef == 0 && p.cmds.size() == 1 && p.cmds[0].args[0].type == Arg::Type::Ident)
            if (auto r = callInPlace(dot, p.cmds[0])) return std::move(*r);
        size_t n = p.cmds.size();
        if (predef == 1) --n;
        Value v;
        bool have = false;
        for (size_t i = 0; i < n; ++i) {
            auto r = cmd(dot, p.cmds[i], have ? &v : nullptr);
            if (!r) return r;
            v = std::move(*r);
            have = true;
        }
        if (predef == 2) {
            // {{html .A .B}}: the arguments, printed, feed the escaping step.
            ArgBuf args;
            const Cmd& last = p.cmds.back();
            for (size_t i = 1; i < last.args.size(); ++i) {
                auto a = arg(dot, last.args[i]);
                if (!a) return a;
                args.push(std::move(*a));
            }
            std::string s;
            auto sp = args.span();
            if (sp.size() == 1 && sp[0].kind() == Kind::String) return sp[0];
            printArgs(s, sp);
            return Value(std::move(s));
        }
        return v;
    }

    Result<Value> call(const Arg& fnArg, const Cmd& c, const Value& dot, const Value* final) {
        if (fnArg.special >= Special::Not) {
            if (auto r = test(fnArg.special, c, dot, final)) return Value(*r);
        } else if (fnArg.special != Special::None) {
            // and/or stop at the first argument that decides.
            bool isAnd = fnArg.special == Special::And;
            size_t count = c.args.size() - 1 + (final ? 1 : 0);
            if (count == 0)
                return fail(fmt::format("error calling {}: wrong number of args: want at least 1 got 0", fnArg.name));
            // Fields and variables are tested where they are and copied
            // only when they are the answer.
            Value v;
            const size_t last = c.args.size() - 1;
            for (size_t i = 1; i <= last; ++i) {
                if (const Value* in = operand(dot, c.args[i])) {
                    if (in->truthy() != isAnd || (i == last && !final)) return *in;
                    continue;
                }
                auto a = arg(dot, c.args[i]);
                if (!a) return a;
                if (a->truthy() != isAnd) return a;
                v = std::move(*a);
            }
            if (final) return *final;
            return v;
        }
        // One argument that already exists is passed where it stands.
        const Value* only = c.args.size() == 2 && !final ? operand(dot, c.args[1])
                            : c.args.size() == 1         ? final
                                                         : nullptr;
        ArgBuf args;
        if (!only) {
            for (size_t i = 1; i < c.args.size(); ++i) {
                auto a = arg(dot, c.args[i]);
                if (!a) return a;
                args.push(std::move(*a));
            }
            if (final) args.push(*final);
        }
        auto r = (*fnArg.fn)(only ? std::span<const Value>(only, 1) : args.span());
        if (!r) return fail(fmt::format("error calling {}: {}", fnArg.name, r.error().message));
        return r;
    }

    // A call of a helper whose arguments all exist already ({{initials
    // .FromName}}, {{truncate .Snippet 80}}), made without the pipeline's
    // steps; none when the command is any other or an argument must be
    // computed (the general path then runs, and reports what fails).
    std::optional<Result<Value>> callInPlace(const Value& dot, const Cmd& c) {
        const Arg& fnArg = c.args[0];
        const size_t given = c.args.size() - 1;
        if (fnArg.type != Arg::Type::Ident || fnArg.special != Special::None || given > kInPlace) return std::nullopt;
        const Value* ops[kInPlace];
        for (size_t i = 0; i < given; ++i) {
            if ((ops[i] = operand(dot, c.args[i + 1]))) continue;
            if (c.args[i + 1].type != Arg::Type::Pipe) return std::nullopt;
            return callMaking(dot, c, ops, i);
        }
        return invoke(fnArg, ops, given);
    }
    // The same when argument `from` is a call of its own ({{formatDateShort
    // (coalesceDate .A .B)}}): such arguments are made here, the rest read in
    // place.
    std::optional<Result<Value>> callMaking(const Value& dot, const Cmd& c, const Value** ops, size_t from) {
        const size_t given = c.args.size() - 1;
        Value made[kInPlace];
        for (size_t i = from; i < given; ++i) {
            if (i > from && (ops[i] = operand(dot, c.args[i + 1]))) continue;
            if (c.args[i + 1].type != Arg::Type::Pipe) return std::nullopt;
            auto v = arg(dot, c.args[i + 1]);
            if (!v) return std::unexpected(v.error());
            made[i] = std::move(*v);
            ops[i] = &made[i];
        }
        return invoke(c.args[0], ops, given);
    }
    static Result<Value> invoke(const Arg& fnArg, const Value* const* ops, size_t given) {
        // Made in place: a result made first and assigned costs clearing it.
        Result<Value> r = given == 1 ? (*fnArg.fn)(std::span<const Value>(ops[0], 1)) : callCopied(fnArg, ops, given);
        if (!r) return fail(fmt::format("error calling {}: {}", fnArg.name, r.error().message));
        return r;
    }
    static Result<Value> callCopied(const Arg& fnArg, const Value* const* ops, size_t given) {
        ArgBuf args;
        for (size_t i = 0; i < given; ++i) args.push(*ops[i]);
        return (*fnArg.fn)(args.span());
    }
    static constexpr size_t kInPlace = 4;

    Result<Value> cmd(const Value& dot, const Cmd& c, const Value* final) {
        const Arg& first = c.args[0];
        if (first.type == Arg::Type::Ident) return call(first, c, dot, final);
        if (final || c.args.size() > 1)
            return fail(fmt::format("can't give argument to non-function {}", describe(first)));
        return arg(dot, first);
    }

    static std::string describe(const Arg& a) {
        std::string s = a.type == Arg::Type::Var ? a.name : a.type == Arg::Type::Dot ? "." : "";
        for (const auto& f : a.chain) s += "." + f;
        return s;
    }

    Result<Value> chain(const Value& start, const Arg& a) {
        const Value* cur = &start;
        for (size_t i = 0; i < a.chain.size(); ++i) {
            const std::string& f = a.chain[i];
            if (cur->kind() == Kind::Map) {
                cur = field(*cur, a, i);
                if (!cur) return Value();
            } else if (cur->isNull()) {
                return Value();
            } else {
                return fail(fmt::format("can't evaluate field {} in type {}", f, kindName(cur->kind())));
            }
        }
        return *cur;
    }

    Result<Value> arg(const Value& dot, const Arg& a) {
        switch (a.type) {
            case Arg::Type::Dot: return dot;
            case Arg::Type::Field: return chain(dot, a);
            case Arg::Type::Var: {
                const Value* v = var(a.name);
                if (!v) return fail(fmt::format("undefined variable: {}", a.name));
                return a.chain.empty() ? *v : chain(*v, a);
            }
            case Arg::Type::Nil: return Value();
            case Arg::Type::Const: return a.constant;
            case Arg::Type::Ident: {
                Cmd c;
                c.args.push_back(a);
                return call(a, c, dot, nullptr);
            }
            case Arg::Type::Pipe: {
                const Pipe& p = *a.pipe;
                if (a.chain.empty() && p.decl.empty() && p.cmds.size() == 1 &&
                    p.cmds[0].args[0].type == Arg::Type::Ident) {
                    // (helper args...): called as one command, its arguments in place when they can be.
                    if (auto r = callInPlace(dot, p.cmds[0])) return std::move(*r);
                    return call(p.cmds[0].args[0], p.cmds[0], dot, nullptr);
                }
                auto v = pipe(dot, p, 0);
                if (!v || a.chain.empty()) return v;
                return chain(*v, a);
            }
        }
        return Value();
    }

    Result<void> emit(const Node& n, const Value& v) {
        const auto& steps = n.esc;
        if (steps.empty()) {
            // Only actions the escaper never reached (after a {{break}}) have no steps.
            printed_.clear();
            v.print(printed_);
            applyEsc(Esc::Html, printed_, Kind::String, out_);
            return {};
        }
        if (steps.size() == 1 && steps[0].esc != Esc::Call && steps[0].esc != Esc::JsVal && v.isText()) {
            applyEsc(steps[0].esc, v.str(), v.kind(), out_);
            return {};
        }
        if (v.kind() == Kind::Int || v.kind() == Kind::Bool) {
            // Ids and flags in attributes, URLs and handlers: their printed
            // form passes these steps as it is, and a script literal of one
            // is that form set apart by spaces.
            bool js = steps[0].esc == Esc::JsVal, plain = true;
            for (size_t i = js ? 1 : 0; i < steps.size() && plain; ++i) plain = printsPlain(steps[i].esc);
            if (plain) {
                if (js) out_.push_back(' ');
                v.print(out_);
                if (js) out_.push_back(' ');
                return {};
            }
        }
        if (steps.size() == 2 && steps[1].esc == Esc::Attr && steps[0].esc != Esc::Call && steps[0].esc != Esc::JsVal &&
            v.isText()) {
            // A URL or style value in a quoted attribute: the first step
            // writes in place, and the attribute step runs only when that
            // output holds something it would change.
            size_t start = out_.size();
            applyEsc(steps[0].esc, v.str(), v.kind(), out_);
            std::string_view written(out_.data() + start, out_.size() - start);
            if (attrClean(written)) return {};
            scratch_[0].assign(written);
            out_.resize(start);
            applyEsc(Esc::Attr, scratch_[0], Kind::String, out_);
            return {};
        }
        // The value goes through the steps as text in two buffers taken in
        // turn; a Value is made only for an escaper the template called.
        const Value* cur = &v;
        Value called;
        std::string_view text;
        bool asText = false;  // the previous step's output in text, not cur
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto& st = steps[i];
            bool last = i + 1 == steps.size();
            if (asText && (st.esc == Esc::Call || st.esc == Esc::JsVal)) {
                called = Value(std::string(text));
                cur = &called;
                asText = false;
            }
            if (st.esc == Esc::Call) {
                auto r = (*st.fn)(std::span<const Value>(cur, 1));
                if (!r) return fail(r.error().message);
                called = std::move(*r);
                cur = &called;
                if (last) cur->print(out_);
                continue;
            }
            std::string& target = last ? out_ : scratch_[i & 1];
            if (!last) target.clear();
            if (st.esc == Esc::JsVal) {
                jsValEscape(*cur, target);
            } else if (asText) {
                applyEsc(st.esc, text, Kind::String, target);
            } else if (cur->isText()) {
                applyEsc(st.esc, cur->str(), cur->kind(), target);
            } else {
                printed_.clear();
                cur->print(printed_);
                applyEsc(st.esc, printed_, Kind::String, target);
            }
            if (!last) {
                text = target;
                asText = true;
            }
        }
        return {};
    }

    std::string& out_;
    std::string scratch_[2], printed_;                        // emit's buffers, kept for their capacity
    std::vector<std::pair<const std::string*, Value>> vars_;  // names point into the tree
    size_t base_ = 0;
    const Tree* tree_ = nullptr;
    int depth_ = 0;
};

}  // namespace

Result<void> executeTree(const Tree& tree, const Value& data, std::string& out) {
    Exec e(out);
    return e.run(tree, data);
}

}  // namespace quillmar::tmpl
