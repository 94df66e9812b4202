#include "platform/tmpl/exec.h"

#include "platform/tmpl/builtins.h"
#include "platform/tmpl/escapers.h"

#include <fmt/format.h>

#include <array>

namespace quillmar::tmpl {
namespace {

constexpr int kMaxDepth = 1000;
const std::string kDollar = "$";

enum class Flow { Normal, Break, Continue };

// Arguments of one call, on the stack for the usual few.
class ArgBuf {
public:
    void push(Value v) {
        if (n_ < small_.size()) small_[n_] = std::move(v);
        else {
            if (big_.empty()) big_.assign(small_.begin(), small_.end());
            big_.push_back(std::move(v));
        }
        ++n_;
    }
    std::span<const Value> span() const {
        return n_ <= small_.size() ? std::span<const Value>(small_.data(), n_) : std::span<const Value>(big_);
    }

private:
    std::array<Value, 4> small_;
    std::vector<Value> big_;
    size_t n_ = 0;
};

class Exec {
public:
    explicit Exec(std::string& out) : out_(out) {}

    Result<void> run(const Tree& t, const Value& dot) {
        if (++depth_ > kMaxDepth) return fail(fmt::format("template: {}: exceeded maximum template depth ({})", t.name, kMaxDepth));
        size_t savedBase = base_;
        const Tree* savedTree = tree_;
        base_ = vars_.size();
        tree_ = &t;
        vars_.emplace_back(&kDollar, dot);
        auto r = list(dot, t.root);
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

    Result<Flow> list(const Value& dot, const NodeList& nodes) {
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
                if (const Value* r = n.pipe.decl.empty() ? ref(dot, n.pipe, 0) : nullptr) {
                    if (r->truthy()) return list(n.type == Node::Type::With ? *r : dot, n.list);
                    return list(dot, n.elseList);
                }
                size_t mark = vars_.size();
                auto v = pipe(dot, n.pipe, 0);
                if (!v) return std::unexpected(located(n, v.error()));
                if (!n.pipe.decl.empty()) declare(n.pipe, *v);
                Result<Flow> r;
                if (v->truthy()) r = list(n.type == Node::Type::With ? *v : dot, n.list);
                else r = list(dot, n.elseList);
                vars_.resize(mark);
                return r;
            }
            case Node::Type::Range: return range(dot, n);
            case Node::Type::Break: return Flow::Break;
            case Node::Type::Continue: return Flow::Continue;
            case Node::Type::Template: {
                if (!n.target) return std::unexpected(located(n, Error{fmt::format("no such template \"{}\"", n.text)}));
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

    Result<Flow> range(const Value& dot, const Node& n) {
        size_t mark = vars_.size();
        auto v = pipe(dot, n.pipe, 0);
        if (!v) return std::unexpected(located(n, v.error()));
        const auto& decl = n.pipe.decl;
        for (const auto& d : decl) vars_.emplace_back(&d, Value());
        auto one = [&](const Value& key, const Value& elem) -> Result<Flow> {
            if (decl.size() == 1) vars_[mark].second = elem;
            if (decl.size() == 2) vars_[mark].second = key, vars_[mark + 1].second = elem;
            size_t inner = vars_.size();
            auto r = list(elem, n.list);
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
        if (r && !any) r = list(dot, n.elseList);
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

    // A pipeline that is one field, variable or dot names a value that
    // already exists: use it in place. nullptr when the pipeline is anything
    // else or the lookup fails (the general path then reports why).
    const Value* ref(const Value& dot, const Pipe& p, uint8_t predef) const {
        if (p.cmds.size() != 1 || predef != 0 || p.cmds[0].args.size() != 1) return nullptr;
        const Arg& a = p.cmds[0].args[0];
        const Value* cur;
        if (a.type == Arg::Type::Dot || a.type == Arg::Type::Field) cur = &dot;
        else if (a.type == Arg::Type::Var) cur = var(a.name);
        else return nullptr;
        for (const auto& f : a.chain) {
            if (!cur || cur->kind() != Kind::Map) return nullptr;
            cur = cur->find(f);
        }
        return cur;
    }

    Result<Value> pipe(const Value& dot, const Pipe& p, uint8_t predef) {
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
        if (fnArg.special != Special::None) {
            // and/or stop at the first argument that decides.
            bool isAnd = fnArg.special == Special::And;
            size_t count = c.args.size() - 1 + (final ? 1 : 0);
            if (count == 0) return fail(fmt::format("error calling {}: wrong number of args: want at least 1 got 0", fnArg.name));
            Value v;
            for (size_t i = 1; i < c.args.size(); ++i) {
                auto a = arg(dot, c.args[i]);
                if (!a) return a;
                v = std::move(*a);
                if (v.truthy() != isAnd) return v;
            }
            if (final) return *final;
            return v;
        }
        ArgBuf args;
        for (size_t i = 1; i < c.args.size(); ++i) {
            auto a = arg(dot, c.args[i]);
            if (!a) return a;
            args.push(std::move(*a));
        }
        if (final) args.push(*final);
        auto r = (*fnArg.fn)(args.span());
        if (!r) return fail(fmt::format("error calling {}: {}", fnArg.name, r.error().message));
        return r;
    }

    Result<Value> cmd(const Value& dot, const Cmd& c, const Value* final) {
        const Arg& first = c.args[0];
        if (first.type == Arg::Type::Ident) return call(first, c, dot, final);
        if (final || c.args.size() > 1) return fail(fmt::format("can't give argument to non-function {}", describe(first)));
        return arg(dot, first);
    }

    static std::string describe(const Arg& a) {
        std::string s = a.type == Arg::Type::Var ? a.name : a.type == Arg::Type::Dot ? "." : "";
        for (const auto& f : a.chain) s += "." + f;
        return s;
    }

    Result<Value> chain(const Value& start, const Arg& a) {
        const Value* cur = &start;
        for (const auto& f : a.chain) {
            if (cur->kind() == Kind::Map) {
                cur = cur->find(f);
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
                auto v = pipe(dot, *a.pipe, 0);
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
            std::string s;
            v.print(s);
            applyEsc(Esc::Html, s, Kind::String, out_);
            return {};
        }
        // Fast path: one step over text.
        if (steps.size() == 1 && steps[0].esc != Esc::Call && steps[0].esc != Esc::JsVal && v.isText()) {
            applyEsc(steps[0].esc, v.str(), v.kind(), out_);
            return {};
        }
        Value cur = v;
        std::string buf;
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto& st = steps[i];
            bool last = i + 1 == steps.size();
            if (st.esc == Esc::Call) {
                auto r = (*st.fn)(std::span<const Value>(&cur, 1));
                if (!r) return fail(r.error().message);
                cur = std::move(*r);
                if (last) cur.print(out_);
                continue;
            }
            std::string& target = last ? out_ : buf;
            if (!last) buf.clear();
            if (st.esc == Esc::JsVal) {
                jsValEscape(cur, target);
            } else if (cur.isText()) {
                applyEsc(st.esc, cur.str(), cur.kind(), target);
            } else {
                std::string s;
                cur.print(s);
                applyEsc(st.esc, s, Kind::String, target);
            }
            if (!last) cur = Value(std::move(buf));
        }
        return {};
    }

    std::string& out_;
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
