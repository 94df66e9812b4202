// The safe forms of message bodies, kept between views: opening a large
// message again costs a digest of its body instead of a parse. An entry is
// one body of one message of one mailbox, found by the digest of the body's
// text, so a changed body finds nothing and is made afresh (the old entry
// ages out). A body whose safe form points inline images at attachments
// keeps them in its entry, and the entry stands only while the message's
// inline images are still those. Bounded in bytes, least recently used
// first out; a body's safe form is the same with or without it.
#pragma once

#include "web/link_rewrite.h"
#include "web/url_policy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmar::web {

class SanitizedBodies {
public:
    static constexpr std::size_t kDefaultBudget = 16u << 20;
    // A larger safe form is not kept: a view of one big message would
    // otherwise hold on to what its trim gives back.
    static constexpr std::size_t kLargestKept = 1u << 20;

    explicit SanitizedBodies(std::size_t budgetBytes = kDefaultBudget);
    SanitizedBodies(const SanitizedBodies&) = delete;
    SanitizedBodies& operator=(const SanitizedBodies&) = delete;

    // safeHTMLWithCID and safeHTMLNoImages of sanitize.h for a body of
    // `mailbox`, made or found.
    std::string withCID(std::string_view mailbox, int64_t messageID, std::string_view html,
                        const InlineImageReader& readImages, const OwnOrigin& own);
    std::string noImages(std::string_view mailbox, std::string_view html, const OwnOrigin& own);

    std::size_t entries() const;
    std::size_t bytes() const;

private:
    // Content id -> attachment id, as the rewrite used them; none when the
    // body named no inline image.
    using Images = std::optional<std::map<std::string, int64_t>>;
    struct Entry {
        std::string key;
        std::string html;
        Images images;
    };

    std::optional<Entry> find(const std::string& key);
    void keep(Entry entry);
    static std::size_t costOf(const Entry& e);

    const std::size_t budget_;
    mutable std::mutex mu_;
    // Guarded by mu_: most recently used first, and the index into it.
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

// The cache and the mailbox a template's safe-HTML helpers serve; without a
// cache every body is made afresh.
struct BodyCacheScope {
    SanitizedBodies* bodies = nullptr;
    std::string_view mailbox;
};
using BodyCacheLookup = std::function<BodyCacheScope()>;

}  // namespace quillmar::web
