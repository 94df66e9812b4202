#include "db/text_narrowing.h"

#include "platform/ascii.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace quillmar::db {
namespace {

std::vector<sql::Value> withLimit(std::vector<sql::Value> args, int64_t limit) {
    args.emplace_back(limit);
    return args;
}

// A trigram's first entries of the owner that are read to judge how many
// messages hold it (in rowid order: FTS5 reads a list backwards only by
// loading all of it).
constexpr int64_t kSampleEntries = 32;
// Texts of fewer distinct trigrams keep their phrase: it merges as few lists.
constexpr size_t kSampledTrigrams = 4;
// How much rarer than a text's most common trigram its rarest must be for
// the candidates to beat the phrase.
constexpr int64_t kRarer = 4;

// The text split into UTF-8 characters; none when it is not valid UTF-8,
// where the tokenizer's split and this one could differ.
std::optional<std::vector<std::string_view>> characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return std::nullopt;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

// What the first entries of one trigram say about how many messages hold
// it: fewer than the sample are all of them; otherwise the more ids the
// sample spans, the rarer the trigram.
struct Sample {
    std::string trigram;
    int64_t entries = 0;
    int64_t reach = 0;  // ids between the first and the last entry read
    int64_t first = 0;  // the first entry's message id
    bool whole() const { return entries < kSampleEntries; }
    // The messages holding it when they are as dense up to the last id as in the sample.
    int64_t estimate(int64_t lastID) const {
        if (whole()) return entries;
        return (entries - 1) * std::max<int64_t>(lastID - first + 1, 1) / std::max<int64_t>(reach, 1);
    }
};

bool rarer(const Sample& a, const Sample& b) {
    if (a.whole() != b.whole()) return a.whole();
    return a.whole() ? a.entries < b.entries : a.reach > b.reach;
}

// Whether the rarest trigram is rare enough beside the most common one.
bool worthCandidates(const Sample& rarest, const Sample& common) {
    if (!common.whole()) return rarest.whole() || rarest.reach >= kRarer * std::max<int64_t>(common.reach, 1);
    return rarest.entries * kRarer <= common.entries;
}

Result<Sample> sample(sql::Queryable& db, int64_t owner, std::string trigram) {
    QM_TRY_ASSIGN(
        auto rows,
        db.query(
            "SELECT COUNT(*), COALESCE(MAX(r) - MIN(r), 0), COALESCE(MIN(r) - ?, 0) FROM (SELECT rowid AS r FROM messages_text "
            "WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ? ORDER BY rowid LIMIT ?) s",
            withLimit(textIndexArgs(owner, phraseQuery(kAllTextColumns, trigram), true), kSampleEntries)));
    Sample s;
    s.trigram = std::move(trigram);
    QM_TRY_ASSIGN(bool any, rows.next());
    if (any) QM_TRY(rows.scan(s.entries, s.reach, s.first));
    return s;
}

// What the samples of one text decide: its part of the candidates' query
// (none: its phrase is the better narrowing; "": some trigram is in no
// message), and its rarest trigram, which bounds its matches.
struct TextPlan {
    std::optional<std::string> rare;
    std::optional<Sample> rarest;
};

// Every other trigram is sampled, and then the two neighbours of the rarest
// of those (a sample costs about as much as a short statement, and a text has
// about as many trigrams as characters). The rare part is the text's four
// characters around that trigram and its rarer neighbour: a phrase of two
// trigrams that every match holds.
Result<TextPlan> planText(sql::Queryable& db, int64_t owner, const SearchedText& t) {
    TextPlan plan;
    const std::string lower = asciiLower(t.text);
    auto chars = characters(lower);
    if (!chars || chars->size() < 4) return plan;
    std::vector<std::string> grams;  // the trigram at each character
    for (size_t i = 0; i + 3 <= chars->size(); ++i)
        grams.push_back(std::string((*chars)[i]) + std::string((*chars)[i + 1]) + std::string((*chars)[i + 2]));
    {
        std::vector<std::string> unique = grams;
        std::sort(unique.begin(), unique.end());
        if (static_cast<size_t>(std::unique(unique.begin(), unique.end()) - unique.begin()) < kSampledTrigrams)
            return plan;
    }
    std::map<std::string, Sample> samples;
    // The sample of the trigram at `i`; false when it is in no message of the owner.
    auto sampled = [&](size_t i) -> Result<bool> {
        if (samples.count(grams[i])) return true;
        QM_TRY_ASSIGN(auto s, sample(db, owner, grams[i]));
        if (s.entries == 0) return false;
        samples.emplace(grams[i], std::move(s));
        return true;
    };
    auto rarerAt = [&](size_t a, size_t b) { return rarer(samples.at(grams[a]), samples.at(grams[b])); };
    size_t at = 0, common = 0;
    for (size_t i = 0; i < grams.size(); i += 2) {
        QM_TRY_ASSIGN(bool any, sampled(i));
        if (!any) {
            plan.rare = "";
            return plan;
        }
        if (rarerAt(i, at)) at = i;
        if (rarerAt(common, i)) common = i;
    }
    for (size_t i : {at - 1, at + 1}) {
        if (at == 0 && i == at - 1) continue;
        if (i >= grams.size()) continue;
        QM_TRY_ASSIGN(bool any, sampled(i));
        if (!any) {
            plan.rare = "";
            return plan;
        }
        if (rarerAt(common, i)) common = i;
    }
    plan.rarest = samples.at(grams[at]);
    if (at > 0 && rarerAt(at - 1, at)) plan.rarest = samples.at(grams[at - 1]);
    if (at + 1 < grams.size() && rarerAt(at + 1, at) && rarer(samples.at(grams[at + 1]), *plan.rarest))
        plan.rarest = samples.at(grams[at + 1]);
    if (!worthCandidates(*plan.rarest, samples.at(grams[common]))) return plan;
    size_t from = at;
    if (at + 1 == grams.size() || (at > 0 && rarerAt(at - 1, at + 1))) from = at - 1;
    std::string part;
    for (size_t k = from; k < from + 4; ++k) part += (*chars)[k];
    plan.rare = phraseQuery(t.columns, part);
    return plan;
}

}  // namespace

int64_t candidateLimit(int64_t lastID) {
    auto balanced = static_cast<int64_t>(5 * std::sqrt(static_cast<double>(std::max<int64_t>(lastID, 0))));
    return std::clamp<int64_t>(balanced, kCandidateLimit, 20000);
}

std::vector<sql::Value> textIndexArgs(int64_t owner, const std::string& match, bool withBase) {
    std::vector<sql::Value> args;
    if (withBase) args.emplace_back(owner * kTextOwnerSpan);
    args.emplace_back(match);
    args.emplace_back(owner * kTextOwnerSpan);
    args.emplace_back(owner * kTextOwnerSpan + kTextOwnerSpan - 1);
    return args;
}

bool trigramSearchable(std::string_view text) {
    size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= 3;
}

std::string phraseQuery(std::string_view columns, std::string_view text) {
    std::string out;
    if (columns != kAllTextColumns) {
        out += "{";
        out += columns;
        out += "} : ";
    }
    out += '"';
    for (char c : asciiLower(text)) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

Result<TextNarrowing> narrowTexts(sql::Queryable& db, int64_t owner, std::span<const SearchedText> texts) {
    TextNarrowing out;
    std::string match;
    bool anyRare = false;
    std::optional<Sample> bound;  // the rarest trigram of all texts that were sampled
    for (const auto& t : texts) {
        QM_TRY_ASSIGN(auto plan, planText(db, owner, t));
        if (plan.rare && plan.rare->empty()) {
            out.candidates.emplace();
            return out;
        }
        if (plan.rarest && (!bound || rarer(*plan.rarest, *bound))) bound = plan.rarest;
        anyRare = anyRare || plan.rare;
        if (!match.empty()) match += " AND ";
        match += plan.rare ? *plan.rare : phraseQuery(t.columns, t.text);
    }
    if (!anyRare && !(bound && !bound->whole())) return out;
    QM_TRY_ASSIGN(auto last, db.scalar<int64_t>("SELECT MAX(id) FROM messages"));
    if (!anyRare) {
        out.manyMatches = bound->estimate(last.value_or(0)) > kManyMatches;
        return out;
    }
    const int64_t limit = candidateLimit(last.value_or(0));
    QM_TRY_ASSIGN(
        auto rows,
        db.select<int64_t>(
            "SELECT rowid - ? FROM messages_text WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ? LIMIT ?",
            withLimit(textIndexArgs(owner, match, true), limit + 1)));
    if (static_cast<int64_t>(rows.size()) > limit) return out;
    out.candidates.emplace();
    out.candidates->reserve(rows.size());
    for (auto& [id] : rows) out.candidates->push_back(id);
    return out;
}

}  // namespace quillmar::db
