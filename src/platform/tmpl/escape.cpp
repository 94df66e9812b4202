/*
 * Carries a Context through a template's nodes in output order and fixes, for the actions it
 * meets, the steps their values need there. escapeEntry starts in element text; tree looks up the
 * template for a context and asks the cache, and outputContext walks its root when there is no
 * answer. list and node hand each node the context the one before it left, and branch joins the
 * ends of alternative paths. Rewritten text, steps and call targets are stored in the nodes
 * themselves, so trees and cache belong together: a cached answer means the tree has been filled
 * in.
 */
#include "platform/tmpl/escape.h"

#include <fmt/format.h>

#include <set>

namespace quillmar::tmpl {
namespace {

struct RangeCtx {
    std::vector<Context> exits;  // contexts at {{break}} and {{continue}}
};

// One walk from one entry. called_, ranges_ and depth_ are the state of that walk, while trees_
// and cache_ are the caller's and must outlive it.
class Escaper {
public:
    Escaper(TreeMap& trees, EscapeCache& cache) : trees_(trees), cache_(cache) {}

    // The context after template `name` entered in c, and the tree escaped
    // for c; an error context when it fails.
    std::pair<Context, std::shared_ptr<Tree>> tree(const Context& c, const std::string& name, const Tree* caller,
                                                   int line) {
        std::string dname = c.mangle(name);
        // Noted before the cache is asked, so that a call answered from there still counts:
        // outputContext detects recursion by finding its own name in this set.
        called_.insert(dname);
        auto base = trees_.find(name);
        if (base == trees_.end())
            return {located(Context::error(fmt::format("no such template \"{}\"", name)), caller, line), nullptr};
        std::shared_ptr<Tree> t = base->second;
        // The nodes hold one set of steps each, so a tree can serve one context only. Every other
        // context gets a clone, made once and kept under the mangled name.
        if (dname != name) {
            auto d = cache_.derived.find(dname);
            if (d == cache_.derived.end()) {
                auto clone = std::make_shared<Tree>();
                clone->name = t->name;  // errors name the template as written
                clone->parseName = t->parseName;
                clone->root = cloneList(t->root);
                d = cache_.derived.emplace(dname, std::move(clone)).first;
            }
            t = d->second;
        }
        // This also answers for a template still being walked, with the context outputContext
        // assumed for it; that is what ends plain recursion.
        if (auto out = cache_.output.find(dname); out != cache_.output.end()) return {out->second, t};
        // Each context a template is entered in is a template of its own, so
        // templates calling each other in ever new contexts nest without end.
        if (depth_ >= kMaxNesting)
            return {located(Context::error(fmt::format("templates call each other more than {} deep", kMaxNesting)),
                            caller, line),
                    nullptr};
        ++depth_;
        Context out = outputContext(c, dname, *t);
        --depth_;
        return {std::move(out), t};
    }

private:
    // Adds the place only when there is none yet, so an error coming up through nested calls keeps
    // the template and line where it arose.
    static Context located(Context c, const Tree* t, int line) {
        if (c.state == State::Error && !c.err.starts_with("template: ") && t)
            c.err = fmt::format("template: {}:{}: {}", t->parseName, line, c.err);
        return c;
    }

    // Assumes the template ends where it began, so that recursive calls
    // find an answer; when a recursive template does not, tries once more
    // assuming the context it did reach.
    Context outputContext(const Context& c, const std::string& dname, Tree& t) {
        cache_.output[dname] = c;
        // called_ must hold only what this walk calls, so the caller's names are set aside and
        // merged back afterwards. The merge leaves this walk's names in as well, which lets a
        // template see that it is called again through another one.
        auto saved = std::move(called_);
        called_.clear();
        Context c1 = list(c, t.root, t, true);
        bool recursive = called_.count(dname) > 0;
        // The first walk rested on the assumption that the end equals c. If the template calls
        // itself and ends in c1 instead, the steps after the inner call were chosen from the wrong
        // context, so all is walked again with c1 as the answer; a second end other than c1 is an
        // error.
        if (c1.state != State::Error && recursive && !(c1 == c)) {
            cache_.output[dname] = c1;
            called_.clear();
            Context c2 = list(c, t.root, t, true);
            if (c2.state != State::Error && !(c2 == c1))
                c1 = located(Context::error(fmt::format("cannot compute output context for template {}", t.name)), &t,
                             0);
            else c1 = c2;
        }
        for (auto& n : saved) called_.insert(n);
        if (c1.state == State::Error) {
            // Without this the assumed context would stay behind as an answer for later calls.
            cache_.output.erase(dname);
        } else {
            cache_.output[dname] = c1;
            t.rootSteps = stepsOf(t.root);
        }
        return c1;
    }

    // Stops at the first error, and at a break or continue, since the nodes behind it produce no
    // output.
    Context list(Context c, NodeList& nodes, Tree& t, bool commit) {
        for (auto& n : nodes) {
            c = node(std::move(c), *n, t, commit);
            if (c.state == State::Error || c.state == State::Dead) break;
        }
        return c;
    }

    Context node(Context c, Node& n, Tree& t, bool commit) {
        switch (n.type) {
            case Node::Type::Text: {
                std::string rewritten;
                // Reads orig and writes text, so a second walk of the same node starts from the
                // source again and not from text already rewritten.
                Context c1 = escapeText(std::move(c), n.orig, rewritten);
                if (commit && c1.state != State::Error) n.text = std::move(rewritten);
                return located(std::move(c1), &t, n.line);
            }
            case Node::Type::Action: return action(std::move(c), n, t, commit);
            case Node::Type::If: return branch(std::move(c), n, t, commit, "if");
            case Node::Type::With: return branch(std::move(c), n, t, commit, "with");
            case Node::Type::Range: return branch(std::move(c), n, t, commit, "range");
            case Node::Type::Break:
            case Node::Type::Continue: {
                // The context is kept for joinExits, because output goes on from here after the
                // loop or in its next run; the path itself ends as Dead.
                if (!ranges_.empty()) ranges_.back().exits.push_back(c);
                Context dead;
                dead.state = State::Dead;
                return dead;
            }
            case Node::Type::Template: {
                auto [out, target] = tree(c, n.text, &t, n.line);
                // A plain pointer: the tree stays owned by trees_ or by cache_.derived, and its
                // entry there must last as long as this node is used. commit governs this tree's
                // nodes only, as outputContext always commits those of the called one.
                if (commit) n.target = target.get();
                return out;
            }
        }
        return c;
    }

    Context joinExits(Context c, const RangeCtx& r, Tree& t, int line) {
        for (const auto& e : r.exits) {
            c = join(c, e, "range");
            if (c.state == State::Error) {
                c.err = "at range loop break or continue: " + c.err;
                return located(std::move(c), &t, line);
            }
        }
        return c;
    }

    Context branch(Context c, Node& n, Tree& t, bool commit, std::string_view name) {
        bool isRange = name == "range";
        if (isRange) ranges_.emplace_back();
        // Both lists start from the same c. With no else part the second list returns c unchanged,
        // so the join then compares the body's end with its beginning.
        Context c0 = list(c, n.list, t, commit);
        if (isRange) {
            RangeCtx r = std::move(ranges_.back());
            ranges_.pop_back();
            if (c0.state != State::Error) c0 = joinExits(std::move(c0), r, t, n.line);
            if (c0.state == State::Error) return c0;
            // The body may run again where it ended: it must end the same way then.
            ranges_.emplace_back();
            // Walked from the first run's end without commit, so the steps already stored stay. A
            // body with one unmatched double quote in a script goes from Js to JsDqStr, then from
            // JsDqStr back to Js; the two ends differ and join has to settle it.
            Context again = list(c0, n.list, t, false);
            RangeCtx r2 = std::move(ranges_.back());
            ranges_.pop_back();
            Context joined = join(c0, again, name);
            if (joined.state == State::Error) {
                if (!joined.err.starts_with("template: ")) joined.err = "on range loop re-entry: " + joined.err;
                return located(std::move(joined), &t, n.line);
            }
            c0 = joinExits(std::move(joined), r2, t, n.line);
            if (c0.state == State::Error) return c0;
        }
        Context c1 = list(std::move(c), n.elseList, t, commit);
        if (commit) {
            // Taken last, when the nodes' text and steps are settled.
            n.listSteps = stepsOf(n.list);
            n.elseSteps = stepsOf(n.elseList);
        }
        return located(join(c0, c1, name), &t, n.line);
    }

    Context action(Context c, Node& n, Tree& t, bool commit) {
        if (n.pipe.decl.size() > 0) return c;  // a declaration writes nothing
        c = nudge(std::move(c));
        auto& cmds = n.pipe.cmds;
        // Looks at all commands but the last. In {{.X | html | printf "%s"}} the work of html
        // could be changed again afterwards, so that is an error; as the last command it is
        // handled below.
        for (size_t i = 0; i + 1 < cmds.size(); ++i) {
            const Arg& a = cmds[i].args[0];
            if (a.type == Arg::Type::Ident && (a.name == "html" || a.name == "urlquery"))
                return located(Context::error(fmt::format("predefined escaper \"{}\" disallowed in template", a.name)),
                               &t, n.line);
        }
        std::vector<EscStep> s;
        switch (c.state) {
            case State::Error: return c;
            case State::Url:
            case State::CssDqStr:
            case State::CssSqStr:
            case State::CssDqUrl:
            case State::CssSqUrl:
            case State::CssUrl:
                switch (c.urlPart) {
                    // Nothing of the URL is written yet, so the value may bring its own scheme and
                    // is filtered first. In <a href="{{.}}"> the steps become UrlFilter, UrlNorm
                    // and then Attr.
                    case UrlPart::None: s.push_back({Esc::UrlFilter}); [[fallthrough]];
                    case UrlPart::PreQuery:
                        s.push_back(
                            {c.state == State::CssDqStr || c.state == State::CssSqStr ? Esc::CssStr : Esc::UrlNorm});
                        break;
                    case UrlPart::QueryOrFrag: s.push_back({Esc::UrlEsc}); break;
                    case UrlPart::Unknown:
                        return located(Context::error(fmt::format(
                                           "{{{{{}}}}} appears in an ambiguous context within a URL", n.src)),
                                       &t, n.line);
                }
                break;
            case State::Js:
                s.push_back({Esc::JsVal});
                // A value has just been written, so a "/" in the text that follows divides.
                c.jsCtx = JsCtx::DivOp;
                break;
            case State::JsDqStr:
            case State::JsSqStr: s.push_back({Esc::JsStr}); break;
            case State::JsTmplLit: s.push_back({Esc::JsTmpl}); break;
            case State::JsRegexp: s.push_back({Esc::JsRegexp}); break;
            case State::Css: s.push_back({Esc::CssValue}); break;
            case State::Text: s.push_back({Esc::Html}); break;
            case State::Rcdata: s.push_back({Esc::Rcdata}); break;
            case State::Attr: break;
            case State::AttrName:
            case State::Tag:
                // Text that follows directly then continues the attribute name.
                c.state = State::AttrName;
                s.push_back({Esc::AttrName});
                break;
            case State::Srcset: s.push_back({Esc::Srcset}); break;
            default:
                if (isComment(c.state)) s.push_back({Esc::Comment});
                else return located(Context::error(fmt::format("unexpected state {}", c.describe())), &t, n.line);
        }
        // Comes after the content's own step because a browser decodes in the reverse order: the
        // attribute's character references first, then the URL, script or style inside.
        if (c.delim == Delim::SpaceOrTagEnd) s.push_back({Esc::Nospace});
        else if (c.delim != Delim::None) s.push_back({Esc::Attr});

        // A template that ends its pipeline with html or urlquery keeps that
        // function in place of the equivalent step, so nothing is escaped twice.
        uint8_t predef = 0;
        if (!cmds.empty()) {
            const Cmd& last = cmds.back();
            const Arg& a = last.args[0];
            if (a.type == Arg::Type::Ident && (a.name == "html" || a.name == "urlquery")) {
                bool dup = false;
                for (auto& step : s) {
                    bool eq = a.name == "html"
                                  ? (step.esc == Esc::Attr || step.esc == Esc::Html || step.esc == Esc::Rcdata)
                                  : (step.esc == Esc::UrlEsc || step.esc == Esc::UrlNorm);
                    if (eq) {
                        step = {Esc::Call, a.fn};
                        dup = true;
                    }
                }
                // 2 when the function is the whole pipeline, as in {{html .X}}, and 1 when
                // commands come before it, as in {{.X | html}}.
                if (dup) predef = cmds.size() == 1 ? 2 : 1;
            }
        }
        if (commit) {
            n.esc = std::move(s);
            n.predef = predef;
        }
        return c;
    }

    TreeMap& trees_;
    EscapeCache& cache_;
    // Mangled names called so far in the template being walked.
    std::set<std::string> called_;
    // One entry for each range body being walked, the innermost last.
    std::vector<RangeCtx> ranges_;
    static constexpr int kMaxNesting = 200;
    int depth_ = 0;
};

}  // namespace

Result<std::shared_ptr<const Tree>> escapeEntry(TreeMap& trees, EscapeCache& cache, const std::string& name) {
    Escaper e(trees, cache);
    auto [c, t] = e.tree(Context{}, name, nullptr, 0);
    // At the entry the tree is null only for an unknown name, since depth_ is still 0. The message
    // is built here because located adds no prefix without a caller.
    if (!t && c.state == State::Error) return fail(fmt::format("template: no such template \"{}\"", name));
    if (c.state == State::Error) return fail(c.err);
    if (c.state != State::Text)
        return fail(fmt::format("template: {}: ends in a non-text context: {}", name, c.describe()));
    // Shares ownership of the tree in trees that was just filled in; it is not a copy.
    return std::shared_ptr<const Tree>(t);
}

}  // namespace quillmar::tmpl
