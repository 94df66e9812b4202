// How SQLite's trigram table messages_text narrows a search: a phrase per
// searched text, which finds exactly the rows LIKE finds, or, for a text
// whose trigrams differ widely in how many messages hold them, the messages
// holding its two rarest trigrams, which the LIKE conditions then decide.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

// An owner's rows in messages_text: the owner's number * 2^40 + message id.
inline constexpr int64_t kTextOwnerSpan = int64_t{1} << 40;

// The arguments of a match in one owner's rows, for
// "rowid - ? ... MATCH ? AND rowid BETWEEN ? AND ?" (without the first when
// the statement reads no message ids).
std::vector<sql::Value> textIndexArgs(int64_t owner, const std::string& match, bool withBase);

// Every column of messages_text: a text looked for in all of them needs no
// column filter.
inline constexpr std::string_view kAllTextColumns = "subject from_address from_name body_text";

// The trigram table finds nothing for texts shorter than three characters.
bool trigramSearchable(std::string_view text);

// An FTS5 query for the text as one phrase in the given columns. The index
// holds the texts lower-cased in ASCII only, so the phrase is too.
std::string phraseQuery(std::string_view columns, std::string_view text);

// A text the search looks for, in the index columns it is looked for in.
struct SearchedText {
    std::string_view columns;
    std::string text;
};

// Up to this many candidates are tested by the LIKE conditions on any
// mailbox; more, and the phrases narrow instead, unless the mailbox is large
// enough for candidateLimit to allow more.
inline constexpr int64_t kCandidateLimit = 2000;

// How many candidates the LIKE conditions may test in a mailbox whose ids
// reach `lastID`. Testing n candidates costs about n row reads, twice (the
// count, then the sorted page); without them the page walks the sort-key
// index, about 50 * lastID / n rows, after the phrase's exact count merged
// whole trigram lists. The two meet near 5 * sqrt(lastID): 1,600 at 100,000
// messages, 5,000 at a million. At most 20,000, as the candidates are bound
// one argument each and SQLite takes at most 32,766 in a statement.
int64_t candidateLimit(int64_t lastID);

// More expected matches than this are counted first: the ids of the first
// matches would only be read to be dropped.
inline constexpr int64_t kManyMatches = 4 * kCandidateLimit;

struct TextNarrowing {
    // The ids of the owner's messages that hold the rarest trigrams of each
    // text (a superset of the matches), when that is the better narrowing:
    // some text has a trigram much rarer than its most common one, and there
    // are at most candidateLimit of them. Empty when some trigram of a text
    // is in no message of the owner: nothing can match. None: the phrases
    // narrow.
    std::optional<std::vector<int64_t>> candidates;
    // The phrases narrow, and the samples expect them to match more than
    // kManyMatches messages. Only an expectation: a count decides.
    bool manyMatches = false;
};

// Reads a few entries of each trigram of the texts to decide.
Result<TextNarrowing> narrowTexts(sql::Queryable& db, int64_t owner, std::span<const SearchedText> texts);

}  // namespace quillmar::db
