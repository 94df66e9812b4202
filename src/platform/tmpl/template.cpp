/*
 * Holds a set of named parse trees and renders them in two phases. While the set is open, parse
 * builds on a copy of the trees and moves it in on success. The first prepare or execution goes
 * through entry, which closes the set to parsing and escapes the wanted template under the mutex.
 * The rendering calls all end in executeTo, which walks the escaped tree after the lock is
 * released.
 */
#include "platform/tmpl/template.h"

#include "platform/tmpl/escape.h"
#include "platform/tmpl/exec.h"
#include "platform/tmpl/parse.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace quillmar::tmpl {

struct Template::Impl {
    std::string name;
    FuncMap funcs;          // parse trees point into it: never changed after construction
    mutable TreeMap trees;  // escaping rewrites them in place

    // Escaping happens once per entry, under the lock; executions then only
    // read the escaped trees.
    mutable std::mutex mu;
    mutable bool escaped = false;
    mutable EscapeCache cache;
    mutable std::map<std::string, Result<std::shared_ptr<const Tree>>, std::less<>> entries;
    mutable std::atomic<size_t> sizeHint{0};  // the last output's size, to allocate once

    Result<std::shared_ptr<const Tree>> entry(std::string_view n) const {
        std::lock_guard lock(mu);
        if (auto it = entries.find(n); it != entries.end()) return it->second;
        // Set before the outcome is known, so a set whose escaping failed refuses later parses
        // too.
        escaped = true;
        auto r = escapeEntry(trees, cache, std::string(n));
        // Errors are kept as well: a template that failed reports the same error again and is not
        // escaped a second time.
        entries.emplace(std::string(n), r);
        return r;
    }
};

Template::Template(std::string name, FuncMap funcs) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->funcs = std::move(funcs);
}

Template::~Template() = default;
// Moving passes on the Impl pointer, so funcs keeps the address the trees point into. The source
// is left without an Impl and may then only be assigned to or destroyed.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::string& Template::name() const { return impl_->name; }

Result<void> Template::parse(std::string_view text) { return parse(impl_->name, text); }

Result<void> Template::parse(std::string_view name, std::string_view text) {
    std::lock_guard lock(impl_->mu);
    if (impl_->escaped) return fail(fmt::format("template: {}: cannot parse after execute", name));
    // Parse into a copy so that a failed text leaves the set as it was.
    TreeMap trees = impl_->trees;
    auto r = parseInto(trees, name, text, impl_->funcs);
    if (!r) return r;
    impl_->trees = std::move(trees);
    return {};
}

bool Template::lookup(std::string_view name) const {
    std::lock_guard lock(impl_->mu);
    return impl_->trees.count(name) > 0;
}

Result<void> Template::prepare(std::string_view name) const {
    QM_TRY(impl_->entry(name));
    return {};
}

Result<std::string> Template::execute(const Value& data) const { return execute(impl_->name, data); }

Result<std::string> Template::execute(std::string_view name, const Value& data) const {
    std::string out;
    out.reserve(impl_->sizeHint.load(std::memory_order_relaxed));
    QM_TRY(executeTo(out, name, data));
    return out;
}

Result<void> Template::executeTo(std::string& out, std::string_view name, const Value& data) const {
    QM_TRY_ASSIGN(auto t, impl_->entry(name));
    size_t before = out.size();
    auto r = executeTree(*t, data, out);
    if (!r) {
        out.resize(before);
        return r;
    }
    // The 64 spare bytes let a slightly longer next page fit. Relaxed order is enough, since a
    // stale hint changes only how much is reserved.
    impl_->sizeHint.store(out.size() - before + 64, std::memory_order_relaxed);
    return {};
}

}  // namespace quillmar::tmpl
