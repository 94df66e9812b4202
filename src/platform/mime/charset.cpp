/*
 * Converts text in a named charset to UTF-8 through GMime's iconv wrappers. A label is trimmed and
 * lowercased first; names that mean UTF-8 or ASCII skip iconv and are only repaired, and others
 * pass through an alias table before a converter is opened. An unknown charset is the one failure
 * reported to the caller, since bad bytes become replacement characters.
 */
#include "platform/mime/charset.h"

#include "platform/mime/gmime_setup.h"
#include "platform/mime/utf8.h"

#include <cerrno>
#include <iconv.h>

namespace quillmar::mime {
namespace {

// Changes A to Z only, so the result does not depend on the locale.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Quotes go too, in any mix with blanks, so a label still quoted as in a header parameter matches.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

// Expects a trimmed, lowercase name. An empty one counts as UTF-8, and ASCII belongs here because
// it is a subset of UTF-8.
bool isUtf8Name(std::string_view n) {
    return n.empty() || n == "utf-8" || n == "utf8" || n == "us-ascii" || n == "ascii" || n == "x-utf_8j" ||
           n == "unicode-1-1-utf-8" || n == "unicode11utf8" || n == "unicode20utf8" || n == "x-unicode20utf8" ||
           n == "csutf8" || n == "csascii";
}

// WHATWG labels and odd names that iconv does not know by themselves.
struct Alias {
    std::string_view label;
    std::string_view name;
};
// Labels must be lowercase, as the lookup compares them with a lowercased name. The first match
// wins and its result is not looked up again.
constexpr Alias kAliases[] = {
    {"ansi_x3.110-1983", "iso-8859-1"},
    {"x-sjis", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"csshiftjis", "shift_jis"},
    {"windows-31j", "cp932"},
    {"x-gbk", "gbk"},
    {"x-euc-jp", "euc-jp"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"ks_c_5601-1987", "cp949"},
    {"ks_c_5601-1989", "cp949"},
    {"ksc5601", "cp949"},
    {"ksc_5601", "cp949"},
    {"windows-949", "cp949"},
    {"x-mac-cyrillic", "maccyrillic"},
    {"x-mac-ukrainian", "macukrainian"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "cp874"},
    {"windows-874", "cp874"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-x-big5", "big5"},
    {"big5-hkscs", "big5-hkscs"},
    {"cn-big5", "big5"},
    {"csbig5", "big5"},
    {"x-user-defined", "iso-8859-1"},
    {"csgb2312", "gb2312"},
    {"x-gb18030", "gb18030"},
    {"cskoi8r", "koi8-r"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"csiso2022jp", "iso-2022-jp"},
    {"csiso2022kr", "iso-2022-kr"},
    {"cseuckr", "euc-kr"},
    {"windows-1252", "cp1252"},
    {"us", "us-ascii"},
};

// An open converter from the charset to UTF-8, or none.
iconv_t openConverter(std::string_view charset) {
    parserOptions();  // starts GMime, whose converters these are
    std::string name = lowerAscii(trim(charset));
    for (const auto& a : kAliases)
        if (a.label == name) {
            name = a.name;
            break;
        }
    // An empty name would open the locale's charset.
    if (name.empty()) return (iconv_t)-1;
    iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
    // Some registered aliases are a plain name behind "cs". When the full name fails, the rest is
    // tried: "cslatin1" is retried as "latin1".
    if (cd == (iconv_t)-1 && name.size() > 2 && name.starts_with("cs"))
        cd = g_mime_iconv_open("UTF-8", name.c_str() + 2);
    return cd;
}

void appendReplacement(std::string& out) { appendUtf8(out, 0xFFFD); }

}  // namespace

bool isUtf8Charset(std::string_view charset) { return isUtf8Name(lowerAscii(trim(charset))); }

// Finds out by opening a converter and closing it again, so the answer agrees with what toUtf8 can
// convert.
bool knownCharset(std::string_view charset) {
    if (isUtf8Name(lowerAscii(trim(charset)))) return true;
    iconv_t cd = openConverter(charset);
    if (cd == (iconv_t)-1) return false;
    g_mime_iconv_close(cd);
    return true;
}

std::optional<std::string> toUtf8(std::string_view bytes, std::string_view charset) {
    if (isUtf8Name(lowerAscii(trim(charset)))) return toValidUtf8(bytes);
    iconv_t cd = openConverter(charset);
    if (cd == (iconv_t)-1) return std::nullopt;

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char buf[16384];
    // iconv's signature wants a non-const pointer, though it only reads the input.
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    auto drain = [&](char* end) { out.append(buf, size_t(end - buf)); };
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        drain(o);
        // Anything but -1 means that all input was consumed.
        if (rc != (size_t)-1) break;
        // The output buffer was full. iconv has moved in and inLeft past what it converted, so the
        // next round goes on from there with the buffer empty again.
        if (errno == E2BIG) continue;
        // An invalid sequence (EILSEQ) or one cut off at the end (EINVAL):
        // one replacement character for its first byte, then on.
        appendReplacement(out);
        ++in;
        --inLeft;
        // Puts the converter back in its initial state, so the skipped byte leaves nothing behind
        // that would affect the next ones.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush the shift state of stateful charsets (ISO-2022-JP).
    char* o = buf;
    size_t oLeft = sizeof buf;
    // With no input but an output buffer, iconv writes whatever it still holds back; this has to
    // come before the converter is closed.
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    drain(o);
    g_mime_iconv_close(cd);
    // iconv's own output is valid, but a converter may pass odd bytes through.
    if (!isValidUtf8(out)) return toValidUtf8(out);
    return out;
}

}  // namespace quillmar::mime
