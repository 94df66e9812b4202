/*
 * Looks a body up by its key and, when no usable entry is found, sanitises it and stores the
 * result. withCID and noImages both go through find and keep, which each take mu_ for themselves,
 * so parsing and image reads run without the lock and two threads may make the same body at once.
 * The recency list owns the entries, the index holds views and iterators into it, and bytes_ is
 * the sum of costOf over the list.
 */
#include "web/sanitized_bodies.h"

#include "platform/crypto.h"
#include "web/sanitize.h"

#include <fmt/format.h>

#include <utility>

namespace quillmar::web {
namespace {

// Length-prefixed, so that no two sets of fields give the same key.
std::string keyOf(char kind, const OwnOrigin& own, std::string_view mailbox, int64_t messageID, std::string_view html) {
    // Host "a.b", mailbox "me" and message 7 give "c3:a.b2:me7:" followed by the digest.
    return fmt::format("{}{}:{}{}:{}{}:{}", kind, own.host().size(), own.host(), mailbox.size(), mailbox, messageID,
                       crypto::sha256Hex(html));
}

}  // namespace

SanitizedBodies::SanitizedBodies(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::string SanitizedBodies::withCID(std::string_view mailbox, int64_t messageID, std::string_view html,
                                     const InlineImageReader& readImages, const OwnOrigin& own) {
    // Without a reader nothing is rewritten: not the form an entry holds.
    if (!readImages) return safeHTMLWithCID(messageID, html, readImages, own, mailbox);
    const std::string key = keyOf('c', own, mailbox, messageID, html);
    if (auto hit = find(key)) {
        if (!hit->images) return std::move(hit->html);
        // A failed read rewrites nothing, as no images do.
        auto now = readImages(messageID);
        if ((now ? inlineImageMap(*now) : std::map<std::string, int64_t>{}) == *hit->images)
            return std::move(hit->html);
    }
    Images used;
    // Notes which images the rewrite was given. If the reader is never called, used stays empty
    // and later hits skip the read.
    InlineImageReader recording = [&](int64_t id) {
        auto read = readImages(id);
        used = read ? inlineImageMap(*read) : std::map<std::string, int64_t>{};
        return read;
    };
    std::string out = safeHTMLWithCID(messageID, html, recording, own, mailbox);
    keep({key, out, std::move(used)});
    return out;
}

std::string SanitizedBodies::noImages(std::string_view mailbox, std::string_view html, const OwnOrigin& own) {
    // The safe form takes nothing from the message, so the id is 0 and equal bodies in one mailbox
    // share an entry.
    const std::string key = keyOf('n', own, mailbox, 0, html);
    if (auto hit = find(key)) return std::move(hit->html);
    std::string out = safeHTMLNoImages(html, own);
    keep({key, out, std::nullopt});
    return out;
}

std::size_t SanitizedBodies::entries() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

std::size_t SanitizedBodies::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::optional<SanitizedBodies::Entry> SanitizedBodies::find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without moving it, so the iterators and key views in index_ stay
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
}

void SanitizedBodies::keep(Entry entry) {
    const std::size_t cost = costOf(entry);
    if (entry.html.size() > kLargestKept || cost > budget_) return;
    std::lock_guard lock(mu_);
    // Two views of one body made it at once: the later one stays.
    if (auto it = index_.find(entry.key); it != index_.end()) {
        auto old = it->second;
        // The index key is a view of the entry's own key, so it must go before the list node does.
        index_.erase(it);
        bytes_ -= costOf(*old);
        order_.erase(old);
    }
    order_.push_front(std::move(entry));
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += cost;
    // The new entry alone costs no more than budget_, so the loop stops before it reaches the
    // front.
    while (bytes_ > budget_) {
        auto last = std::prev(order_.end());
        index_.erase(last->key);
        bytes_ -= costOf(*last);
        order_.erase(last);
    }
}

std::size_t SanitizedBodies::costOf(const Entry& e) {
    // A key of 80 bytes, 1000 bytes of html and one content id of 10 bytes cost 128 + 80 + 1000 +
    // 64 + 10 = 1282. Entries are not changed once stored, so the same sum is added and later
    // taken off.
    std::size_t n = 128 + e.key.size() + e.html.size();
    if (e.images)
        for (const auto& [cid, id] : *e.images) n += 64 + cid.size();
    return n;
}

}  // namespace quillmar::web
