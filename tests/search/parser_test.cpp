/*
 * Table-driven tests feed query text to parse() and compare the outcome with an expected
 * ParsedQuery, then check hasFilters() on hand-built and on parsed queries. Each row pairs a text
 * with a value chained together from the setters of Q, which turns into a ParsedQuery as the row
 * is built. The four instantiations share a single test body, so a further parsing rule needs just
 * another row. A field that a row does not name is expected to keep its default.
 */
#include "search/query.h"

#include <gtest/gtest.h>

#include <ostream>

namespace quillmar::search {

// GoogleTest finds this overload by argument-dependent lookup, so it stands outside the unnamed
// namespace below, where that lookup would miss it. Without it a failing row would not show the
// fields by name.
void PrintTo(const ParsedQuery& q, std::ostream* os) {
    auto t = [](const std::optional<Time>& v) {
        // Prints the raw tick count since the epoch. An unset bound prints as "none", which keeps
        // it apart from a time whose count is 0.
        return v ? std::to_string(v->time_since_epoch().count()) : std::string("none");
    };
    *os << "{fulltext=\"" << q.fulltext << "\" from=\"" << q.from << "\" to=\"" << q.to << "\" subject=\"" << q.subject
        << "\" label=\"" << q.label << "\" unread=" << q.isUnread << " read=" << q.isRead << " starred=" << q.isStarred
        << " attachment=" << q.hasAttachment << " after=" << t(q.after) << " before=" << t(q.before) << "}";
}

namespace {

using namespace std::chrono;

// Builds a UTC time, midnight unless a time of day is given. The date is not checked: day 31 of
// April would quietly become 1 May, so rows must pass real dates.
Time at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The expected parse, field by field.
struct Q {
    ParsedQuery q;
    // Each setter returns the object itself so that calls chain on a temporary Q. The reference is
    // good until the end of the full expression, long enough for the conversion below to copy the
    // result out.
    Q& fulltext(std::string v) {
        q.fulltext = std::move(v);
        return *this;
    }
    Q& from(std::string v) {
        q.from = std::move(v);
        return *this;
    }
    Q& to(std::string v) {
        q.to = std::move(v);
        return *this;
    }
    Q& subject(std::string v) {
        q.subject = std::move(v);
        return *this;
    }
    Q& label(std::string v) {
        q.label = std::move(v);
        return *this;
    }
    Q& unread() {
        q.isUnread = true;
        return *this;
    }
    Q& read() {
        q.isRead = true;
        return *this;
    }
    Q& starred() {
        q.isStarred = true;
        return *this;
    }
    Q& attachment() {
        q.hasAttachment = true;
        return *this;
    }
    Q& after(Time t) {
        q.after = t;
        return *this;
    }
    Q& before(Time t) {
        q.before = t;
        return *this;
    }
    // Implicit on purpose: it lets a chain stand wherever a ParsedQuery is wanted. It returns a
    // copy, so nothing refers to the temporary Q afterwards.
    operator ParsedQuery() const { return q; }
};

struct Case {
    std::string text;
    ParsedQuery want;
};

// Adds no state. It ties the Case parameter to a suite name that the instantiations below attach
// to.
class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, GivesTheParsedForm) {
    const auto& c = GetParam();
    // The test name carries just the row's index, so the text is printed to identify the row.
    EXPECT_EQ(parse(c.text), c.want) << "text: " << c.text;
}

// Words outside quotes are joined by one space, however many stood between them, while spaces
// inside quotes survive. A filter in the middle is taken out and its neighbours close up: "hello
// is:unread world" leaves "hello world".
INSTANTIATE_TEST_SUITE_P(
    Words, ParseTable,
    ::testing::Values(Case{"", Q()}, Case{" \t \n ", Q()}, Case{"hello world", Q().fulltext("hello world")},
                      Case{"  hello    world  ", Q().fulltext("hello world")},
                      Case{"\xC2\xA0hello\xE3\x80\x80",
                           Q().fulltext("hello")},                         // no-break and ideographic spaces trimmed
                      Case{"hello\tworld", Q().fulltext("hello\tworld")},  // only U+0020 splits
                      Case{"\"hello  world\"", Q().fulltext("hello  world")},
                      Case{"say \"hello world", Q().fulltext("say hello world")},  // an open quote runs to the end
                      Case{"\"\" a \"\"", Q().fulltext("a")},                      // empty tokens dropped
                      Case{"50% a_c", Q().fulltext("50% a_c")},
                      Case{"hello is:unread world", Q().fulltext("hello world").unread()}));

// Keys match in any case but values keep theirs, and the split is at the first colon, so
// "from:a:b" gives "a:b". A key with nothing after its colon takes the next token, or sets nothing
// at the end of the text. A repeated key keeps the last value.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseTable,
    ::testing::Values(Case{"from:ann", Q().from("ann")}, Case{"FROM:Ann", Q().from("Ann")},
                      Case{"from: ann", Q().from("ann")}, Case{"from:\"Ann Lee\"", Q().from("Ann Lee")},
                      Case{"\"from:Ann Lee\"", Q().from("Ann Lee")}, Case{"from:a:b", Q().from("a:b")},
                      Case{"from:ann from:bob", Q().from("bob")}, Case{"from:", Q()},
                      Case{"to:bob subject:Re:Hi", Q().to("bob").subject("Re:Hi")},
                      Case{"subject:50%", Q().subject("50%")}, Case{"foo:bar", Q().fulltext("foo:bar")},
                      Case{"Foo: bar baz", Q().fulltext("Foo: baz")},  // "bar" is consumed as the value
                      Case{":x y", Q().fulltext(":x y")}, Case{"has:attachment", Q().attachment()},
                      Case{"HAS:Attachments", Q().attachment()}, Case{"has:pdf", Q()},
                      Case{"has: attachment", Q().attachment()}));

// Label values are lower-cased, "all" becomes "all-mail", and "starred" sets the flag instead of a
// label. An unknown word after "is:" is dropped, but the same word after "label:" is kept.
// Contradictory flags such as read and unread are both set.
INSTANTIATE_TEST_SUITE_P(
    Labels, ParseTable,
    ::testing::Values(Case{"is:unread", Q().unread()},
                      Case{"is:UNREAD is:starred is:read", Q().unread().read().starred()}, Case{"is:work", Q()},
                      Case{"is:inbox", Q().label("inbox")}, Case{"is:all", Q().label("all-mail")},
                      Case{"label:all", Q().label("all-mail")}, Case{"label:ALL", Q().label("all-mail")},
                      Case{"label:all-mail", Q().label("all-mail")}, Case{"label:Work", Q().label("work")},
                      Case{"label:STARRED", Q().starred()}, Case{"label:Trash", Q().label("trash")},
                      Case{"label:work label:sent", Q().label("sent")},
                      Case{"label:work is:starred", Q().label("work").starred()}));

// A value that is no full date, or names a day that does not exist, is dropped: it neither reaches
// the full text nor clears an earlier valid bound. A time needs its seconds and takes no zone. An
// unquoted space ends the value, so "12:00:00" after it becomes a search word.
INSTANTIATE_TEST_SUITE_P(
    Dates, ParseTable,
    ::testing::Values(Case{"after:2024-01-31", Q().after(at(2024, 1, 31))},
                      Case{"before:2024-01-31T12:00:00", Q().before(at(2024, 1, 31, 12))},
                      Case{"before:2024-02-29", Q().before(at(2024, 2, 29))},
                      Case{"after:2024-01-31T23:59:59.000", Q().after(at(2024, 1, 31, 23, 59, 59))},
                      // stored dates are whole seconds: a fraction rounds to the inside of the range
                      Case{"after:2024-01-31T12:00:00.25", Q().after(at(2024, 1, 31, 12, 0, 1))},
                      Case{"before:2024-01-31T12:00:00.75", Q().before(at(2024, 1, 31, 12))},
                      Case{"after:2024-01-01 after:2024-06-01", Q().after(at(2024, 6, 1))},
                      Case{"after:2024-06-01 after:soon", Q().after(at(2024, 6, 1))},
                      Case{"after: 2024-06-01 x", Q().fulltext("x").after(at(2024, 6, 1))},
                      Case{"after:2024-1-31", Q()}, Case{"after:2023-02-29", Q()}, Case{"after:2024-04-31", Q()},
                      Case{"after:2024-13-01", Q()}, Case{"after:2024-01-31x", Q()}, Case{"after:2024-01-31Z", Q()},
                      Case{"after:2024-01-31T12:00", Q()}, Case{"after:2024-01-31T24:00:00", Q()},
                      Case{"after:2024-01-31T12:60:00", Q()}, Case{"after:2024-01-31T12:00:00Z", Q()},
                      Case{"after:2024-01-31T12:00:00+01:00", Q()},
                      Case{"after:2024-01-31 12:00:00", Q().fulltext("12:00:00").after(at(2024, 1, 31))},
                      Case{"before:yesterday", Q()}));

TEST(HasFilters, AnyFieldCounts) {
    EXPECT_FALSE(hasFilters(ParsedQuery{}));
    // Each element sets a single field, so a field forgotten by hasFilters() fails on its own
    // element and no other field hides it.
    const ParsedQuery each[] = {
        Q().fulltext("x"),
        Q().from("x"),
        Q().to("x"),
        Q().subject("x"),
        Q().label("all-mail"),
        Q().unread(),
        Q().read(),
        Q().starred(),
        Q().attachment(),
        Q().after(at(2024, 1, 1)),
        Q().before(at(2024, 1, 1)),
    };
    for (const auto& q : each) EXPECT_TRUE(hasFilters(q)) << ::testing::PrintToString(q);
}

// Filters that were recognised but had no usable value must count as no filter at all, just like
// blank text.
TEST(HasFilters, TextsThatSayNothingHaveNone) {
    for (const char* text : {"", "   ", "is:bogus", "has:pdf", "after:tomorrow", "before:2024-02-30", "from:"})
        EXPECT_FALSE(hasFilters(parse(text))) << text;
}

}  // namespace
}  // namespace quillmar::search
