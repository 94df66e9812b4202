/*
 * Gives SQLite the scalar functions least, power and timestampdiff, and parses the time texts that
 * timestampdiff and parseTimeArg take. registerCompatFunctions hands the callbacks to the engine
 * through add; the engine then calls them with raw values, which compareVal turns into doubles and
 * timeArg into times. A value that cannot be read comes back as an empty optional, and the
 * callback decides whether that is an SQL error. The callbacks keep no state between calls, so a
 * result depends on the arguments alone, as the deterministic flag in add promises.
 */
#include "sqlitedb/functions.h"

#include "platform/quote.h"
#include "platform/timeutil.h"

#include <date/date.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace quillmar::sqlitedb {
namespace {

using std::chrono::sys_seconds;

// A parsed time keeps its fraction so that differences truncate correctly.
struct PreciseTime {
    sys_seconds seconds;
    int64_t nanos = 0;  // 0 <= nanos < 1e9, after `seconds`
};

// Reads the fixed part by position, then an optional fraction and zone. The length test comes
// first because the separators up to index 16 are read unchecked. A zone offset is subtracted to
// reach UTC: 03:04:05+01:00 becomes 02:04:05.
std::optional<PreciseTime> parsePrecise(std::string_view s) {
    timeutil::Civil c;
    if (s.size() < 19 || !timeutil::readDigits(s, 0, 4, c.year) || s[4] != '-' ||
        !timeutil::readDigits(s, 5, 2, c.month) || s[7] != '-' || !timeutil::readDigits(s, 8, 2, c.day) ||
        (s[10] != 'T' && s[10] != ' ') || !timeutil::readDigits(s, 11, 2, c.hour) || s[13] != ':' ||
        !timeutil::readDigits(s, 14, 2, c.minute) || s[16] != ':' || !timeutil::readDigits(s, 17, 2, c.second))
        return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    int offset = 0;
    if (s[10] == ' ') {
        if (pos != s.size()) return std::nullopt;
    } else if (pos < s.size()) {
        // Only the zoned T form takes a fraction.
        if (s[pos] == '.') {
            size_t start = ++pos;
            int64_t scale = 100'000'000;
            // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000. After nine digits
            // the scale is 0, so further digits are accepted but add nothing.
            for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10)
                nanos += (s[pos] - '0') * scale;
            // A fraction needs at least one digit and a zone after it; this also keeps s[pos]
            // below within the text.
            if (pos == start || pos == s.size()) return std::nullopt;
        }
        if (s[pos] == 'Z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh, om;
            if (pos + 6 != s.size() || !timeutil::readDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
                !timeutil::readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
                return std::nullopt;
            offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        }
        if (pos != s.size()) return std::nullopt;
    }
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    date::year_month_day ymd{date::year{c.year}, date::month(unsigned(c.month)), date::day(unsigned(c.day))};
    if (!ymd.ok()) return std::nullopt;
    return PreciseTime{timeutil::fromUtcCivil(c) - std::chrono::seconds{offset}, nanos};
}

// ---- engine values ----

std::string_view textOf(sqlite3_value* v) {
    // The text call must come before the byte count: it may convert the value, and the count then
    // refers to the converted UTF-8 text. The view points into the engine's memory, so it must not
    // be kept after the callback ends.
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, size_t(sqlite3_value_bytes(v))) : std::string_view();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The decimal number a text begins with, after leading blanks; whatever
// follows it is ignored ("12abc" is 12, "2024-01-02" is 2024).
std::optional<double> leadingNumber(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t start = i;
    size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    size_t end = i;
    long exponent = 0;  // only used to tell overflow from underflow
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        bool negativeExponent = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) negativeExponent = s[j++] == '-';
        size_t expStart = j;
        // Once the cap is reached further digits are skipped, so a very long exponent cannot
        // overflow; it stays at 9,999,999 or below.
        for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j)
            if (exponent < 1'000'000) exponent = exponent * 10 + (s[j] - '0');
        if (j > expStart) {
            end = j;
            if (negativeExponent) exponent = -exponent;
        } else {
            exponent = 0;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double's range: infinity when the magnitude is large, zero when tiny.
        size_t lead = s.find_first_not_of("0.", start);
        // This is the power of ten of the first non-zero digit: 2 for "123", -4 for "0.0001".
        // Adding the exponent makes "123e400" 402, hence infinity, and "0.0001e-400" -404, hence
        // zero.
        long order =
            lead < start + intDigits ? long(start + intDigits - lead) - 1 : -long(lead - (start + intDigits + 1)) - 1;
        order += exponent;
        value = order > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || ptr != s.data() + end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<double> compareVal(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_FLOAT: return sqlite3_value_double(v);
        case SQLITE_INTEGER: return double(sqlite3_value_int64(v));
        case SQLITE_TEXT: return leadingNumber(textOf(v));
        default: return std::nullopt;
    }
}

// Shortest decimal form that reads back as the same number, in exponent form
// from a million up and below 0.0001 ("40", "0.25", "1e+06", "1.5e-05").
std::string formatFloat(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, size_t(res.ptr - buf));
    size_t e = sci.find('e');
    int exp = 0;
    // from_chars rejects a leading plus, so it is stepped over; a minus stays and gives a negative
    // exponent.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    // 1000000 has exponent 6 and becomes "1e+06"; 123456 has 5 and stays in fixed form, as does
    // 0.0001 with -4.
    if (exp < -4 || exp >= 6) {
        std::string out(sci.substr(0, e + 2));
        std::string_view digits = sci.substr(e + 2);
        if (digits.size() < 2) out += '0';
        out += digits;
        return out;
    }
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, size_t(res.ptr - buf));
}

// A value's plain text for messages: text as it is, numbers in decimal,
// NULL as "<nil>", a byte string as its bytes in brackets.
std::string plainText(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return std::to_string(sqlite3_value_int64(v));
        case SQLITE_FLOAT: return formatFloat(sqlite3_value_double(v));
        case SQLITE_TEXT: return std::string(textOf(v));
        case SQLITE_BLOB: {
            auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
            int n = sqlite3_value_bytes(v);
            std::string out = "[";
            for (int i = 0; i < n; ++i) {
                if (i) out += ' ';
                out += std::to_string(p[i]);
            }
            return out + "]";
        }
        default: return "<nil>";
    }
}

void setError(sqlite3_context* ctx, const std::string& message) {
    sqlite3_result_error(ctx, message.data(), int(message.size()));
}

std::optional<PreciseTime> timeArg(sqlite3_value* v) {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    return parsePrecise(textOf(v));
}

// ---- the functions ----

void leastFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc == 0) return setError(ctx, "least() needs at least one argument");
    auto first = compareVal(argv[0]);
    if (!first) return setError(ctx, "least(): non-numeric arg " + plainText(argv[0]));
    double least = *first;
    // The first argument must be numeric and sets the starting value; later ones that are not,
    // NULL included, are passed over: least(3, 'x', 2) is 2. The result is a double even for
    // integers.
    for (int i = 1; i < argc; ++i)
        if (auto x = compareVal(argv[i]); x && *x < least) least = *x;
    sqlite3_result_double(ctx, least);
}

void powerFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto base = compareVal(argv[0]);
    auto exponent = compareVal(argv[1]);
    // NULL, a byte string or text with no leading number makes the call an error, not a NULL
    // result.
    if (!base || !exponent) return setError(ctx, "power(): non-numeric args");
    sqlite3_result_double(ctx, std::pow(*base, *exponent));
}

bool isSecond(std::string_view unit) {
    constexpr std::string_view word = "second";
    if (unit.size() != word.size()) return false;
    // Setting bit 0x20 lower-cases an ASCII letter; as the word is all letters, just the two cases
    // of each one match.
    for (size_t i = 0; i < unit.size(); ++i)
        if ((unit[i] | 0x20) != word[i]) return false;
    return true;
}

void timestampdiffFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string_view unit = sqlite3_value_type(argv[0]) == SQLITE_TEXT ? textOf(argv[0]) : std::string_view();
    // rewrite turns the bare unit into a quoted string, so it arrives here as text. MINUTE, HOUR
    // and DAY are quoted too and end in this error.
    if (!isSecond(unit)) return setError(ctx, "timestampdiff(): unsupported unit " + quote(unit) + " (only SECOND)");
    auto from = timeArg(argv[1]);
    auto to = timeArg(argv[2]);
    if (!from || !to)
        return setError(ctx, "timestampdiff(): unparseable time " + plainText(argv[1]) + " / " + plainText(argv[2]));
    // Whole seconds of the exact difference, the fraction dropped toward zero.
    int64_t secs = (to->seconds - from->seconds).count();
    int64_t nanos = to->nanos - from->nanos;
    // From 10.9 to 12.1 the seconds differ by 2 and the fractions by -0.8, so 2 drops to 1; the
    // other way round, -2 and +0.8 give -1. With equal seconds the result is 0 as it stands.
    if (secs > 0 && nanos < 0) --secs;
    else if (secs < 0 && nanos > 0) ++secs;
    sqlite3_result_int64(ctx, secs);
}

Result<void> add(sqlite3* db, const char* name, int argc, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    // The deterministic flag lets the engine reuse a result for equal arguments, so a function
    // that reads the clock or a table must not be registered through here.
    int rc = sqlite3_create_function_v2(db, name, argc, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn, nullptr,
                                        nullptr, nullptr);
    if (rc != SQLITE_OK) {
        const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return fail(fmt::format("register {}: {}", name, text), ErrorKind::Other, rc);
    }
    return {};
}

}  // namespace

std::optional<sys_seconds> parseTimeArg(std::string_view text) {
    auto t = parsePrecise(text);
    if (!t) return std::nullopt;
    return t->seconds;
}

Result<void> registerCompatFunctions(sqlite3* db) {
    // -1 accepts any number of arguments, which is why leastFn checks for none itself.
    if (auto r = add(db, "least", -1, leastFn); !r) return r;
    if (auto r = add(db, "power", 2, powerFn); !r) return r;
    return add(db, "timestampdiff", 3, timestampdiffFn);
}

}  // namespace quillmar::sqlitedb
