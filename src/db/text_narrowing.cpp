#include "db/text_narrowing.h"

#include "platform/ascii.h"

#include <algorithm>
#include <map>

namespace quillmar::db {
namespace {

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
    bool whole() const { return entries < kSampleEntries; }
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
    QM_TRY_ASSIGN(auto rows, db.query(
        "SELECT COUNT(*), COALESCE(MAX(r) - MIN(r), 0) FROM (SELECT rowid AS r FROM messages_text "
        "WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ? ORDER BY rowid LIMIT ?) s",
        {phraseQuery(kAllTextColumns, trigram), owner * kTextOwnerSpan, owner * kTextOwnerSpan + kTextOwnerSpan - 1,
         kSampleEntries}));
    Sample s;
    s.trigram = std::move(trigram);
    QM_TRY_ASSIGN(bool any, rows.next());
    if (any) QM_TRY(rows.scan(s.entries, s.reach));
    return s;
}

// One text's part of the candidates' query, or none when the text's phrase
// is the better narrowing; "" when some trigram is in no message. The part
// is the text's four characters around its rarest trigram, the trigram and
// its rarer neighbour: a phrase of two trigrams that every match holds.
Result<std::optional<std::string>> rareTrigramsQuery(sql::Queryable& db, int64_t owner, const SearchedText& t) {
    const std::string lower = asciiLower(t.text);
    auto chars = characters(lower);
    if (!chars || chars->size() < 4) return std::optional<std::string>{};
    std::vector<std::string> grams;  // the trigram at each character
    for (size_t i = 0; i + 3 <= chars->size(); ++i)
        grams.push_back(std::string((*chars)[i]) + std::string((*chars)[i + 1]) + std::string((*chars)[i + 2]));
    std::map<std::string, Sample> samples;
    std::vector<const Sample*> distinct;
    for (const auto& gram : grams) {
        if (samples.count(gram)) continue;
        QM_TRY_ASSIGN(auto s, sample(db, owner, gram));
        if (s.entries == 0) return std::optional<std::string>{""};
        distinct.push_back(&samples.emplace(gram, std::move(s)).first->second);
    }
    if (distinct.size() < kSampledTrigrams) return std::optional<std::string>{};
    auto [rarest, common] = std::minmax_element(distinct.begin(), distinct.end(),
                                                [](const Sample* a, const Sample* b) { return rarer(*a, *b); });
    if (!worthCandidates(**rarest, **common)) return std::optional<std::string>{};
    size_t at = size_t(std::find(grams.begin(), grams.end(), (*rarest)->trigram) - grams.begin());
    size_t from = at;
    if (at + 1 == grams.size() || (at > 0 && rarer(samples.at(grams[at - 1]), samples.at(grams[at + 1])))) from = at - 1;
    std::string part;
    for (size_t k = from; k < from + 4; ++k) part += (*chars)[k];
    return std::optional<std::string>{phraseQuery(t.columns, part)};
}

}  // namespace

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

Result<std::optional<std::vector<int64_t>>> rareTrigramCandidates(sql::Queryable& db, int64_t owner,
                                                                  std::span<const SearchedText> texts) {
    std::string match;
    bool anyRare = false;
    for (const auto& t : texts) {
        QM_TRY_ASSIGN(auto rare, rareTrigramsQuery(db, owner, t));
        if (rare && rare->empty()) return std::optional<std::vector<int64_t>>{std::vector<int64_t>{}};
        anyRare = anyRare || rare;
        if (!match.empty()) match += " AND ";
        match += rare ? *rare : phraseQuery(t.columns, t.text);
    }
    if (!anyRare) return std::optional<std::vector<int64_t>>{};
    QM_TRY_ASSIGN(auto rows, db.select<int64_t>(
        "SELECT rowid - ? FROM messages_text WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ? LIMIT ?",
        {owner * kTextOwnerSpan, match, owner * kTextOwnerSpan, owner * kTextOwnerSpan + kTextOwnerSpan - 1,
         kCandidateLimit + 1}));
    if (static_cast<int64_t>(rows.size()) > kCandidateLimit) return std::optional<std::vector<int64_t>>{};
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (auto& [id] : rows) ids.push_back(id);
    return std::optional<std::vector<int64_t>>{std::move(ids)};
}

}  // namespace quillmar::db
