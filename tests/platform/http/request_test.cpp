/*
 * Checks the parts of an HTTP exchange that need no socket: headers, query and path coding,
 * cookies, loopback addresses, form bodies, and the stream and redirect of a response. Requests
 * are filled in by hand, field by field, and then asked for their parsed view. The multipart tests
 * share a body builder, a generator for large content and one checker, so a body held in memory
 * and one read from a file have to yield the same form. The response tests at the end run with no
 * server behind them, where a stream keeps its frames in memory.
 */
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmar::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Cookie named(std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
}

// The set call starts from a=1, Content-Type, b=2 and leaves two entries: the first cookie is
// overwritten where it stands and the later repeat is dropped. A get on a repeated name gives the
// first value, and a missing name reads as empty text, so has is needed to tell absent from empty.
TEST(HeadersTest, NamesIgnoreCaseRepeatsKeepOrderAndSetReplacesInPlace) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("Content-Type", "text/plain");
    h.add("set-cookie", "b=2");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    h.set("SET-cookie", "c=3");
    ASSERT_EQ(h.items().size(), 2u);
    EXPECT_EQ(h.items()[0].second, "c=3");  // where the first one stood
    EXPECT_EQ(h.items()[1].first, "Content-Type");
    h.remove("content-type");
    EXPECT_FALSE(h.has("Content-Type"));
    EXPECT_EQ(h.get("Missing"), "");
}

TEST(QueryTest, ComponentCodingTable) {
    struct Case {
        std::string raw, decoded;
    };
    // Query decoding does not fail: an escape that is cut short or not hexadecimal passes through
    // as it was written. A plus means a space here, so a real plus has to travel as %2B.
    for (const Case& c : std::vector<Case>{
             {"a+b", "a b"},
             {"%41%62", "Ab"},
             {"%e2%82%ac", "\xe2\x82\xac"},
             {"100%", "100%"},  // a stray percent is kept
             {"%zz", "%zz"},
             {"%4", "%4"},
             {"a%2Bb", "a+b"},
         }) {
        EXPECT_EQ(decodeQueryComponent(c.raw), c.decoded) << c.raw;
    }
    EXPECT_EQ(encodeQueryComponent("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(encodeQueryComponent("a b&c=d/e?"), "a+b%26c%3Dd%2Fe%3F");
    EXPECT_EQ(encodeQueryComponent("\xe2\x82\xac+%"), "%E2%82%AC%2B%25");
    // Encoding has to be reversible for any bytes, not just text. The explicit length 3 is needed
    // because the last sample starts with a zero byte, where a plain C string would end.
    for (std::string s : {std::string(), std::string("x y+z"), std::string("ü/ä?&=#%"), std::string("\0\x01\xff", 3)})
        EXPECT_EQ(decodeQueryComponent(encodeQueryComponent(s)), s);
}

TEST(QueryTest, ParsesPairsInOrder) {
    // The empty piece between the two ampersands yields no pair, while "=v" yields one with an
    // empty name. "flag" and "e=" come out alike, both with an empty value.
    EXPECT_EQ(parseQuery("a=1&b=x+y&a=2&&flag&e=&=v"),
              (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"e", ""}, {"", "v"}}));
    EXPECT_EQ(encodeQuery({{"q", "a b"}, {"x", "&"}}), "q=a+b&x=%26");

    Request req;
    // The repeated mailbox stays in the pair list, which makes five, but query returns its first
    // value. Since query gives empty text both for "empty" and for "missing", hasQuery is what
    // separates them.
    req.rawQuery = "mailbox=inbox&lastId=42&email=a%40b.c&mailbox=other&empty=";
    EXPECT_EQ(req.query("mailbox"), "inbox");
    EXPECT_EQ(req.query("email"), "a@b.c");
    EXPECT_EQ(req.query("missing"), "");
    EXPECT_TRUE(req.hasQuery("empty"));
    EXPECT_FALSE(req.hasQuery("missing"));
    EXPECT_EQ(req.queryPairs().size(), 5u);
}

// Unlike a query component, a path keeps its plus signs, and a broken escape gives no value at all
// instead of being passed through.
TEST(PathCodingTest, DecodeKeepsPlusAndRefusesBadEscapes) {
    EXPECT_EQ(decodePath("/a%20b+c"), "/a b+c");
    // An escaped slash turns into a real one, so after decoding it can no longer be told from a
    // separator.
    EXPECT_EQ(decodePath("/x%2Fy"), "/x/y");
    EXPECT_FALSE(decodePath("/bad%2"));
    EXPECT_FALSE(decodePath("/bad%g0"));
    // Slashes stay as separators, but a question mark or hash must be escaped, or the rest of the
    // path would read as a query or fragment.
    EXPECT_EQ(encodePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

TEST(CookieTest, ReadsTheRequestCookieHeader) {
    Request req;
    // Quotes around a value and blanks around a name or value are stripped. A piece without an
    // equals sign is no cookie.
    req.headers.add("Cookie", "theme=dark; authToken=abc.def; quoted=\"x y\"; broken; sp = 1 ");
    // A second Cookie header is searched as well, after the first, so it adds "late" but does not
    // override "theme".
    req.headers.add("Cookie", "late=2; theme=light");
    EXPECT_EQ(req.cookie("authToken"), "abc.def");
    EXPECT_EQ(req.cookie("theme"), "dark");  // the first one wins
    EXPECT_EQ(req.cookie("quoted"), "x y");
    EXPECT_EQ(req.cookie("sp"), "1");
    EXPECT_EQ(req.cookie("late"), "2");
    EXPECT_FALSE(req.cookie("broken"));
    // Names match whole: "auth" must not find "authToken".
    EXPECT_FALSE(req.cookie("auth"));
    Request empty;
    EXPECT_FALSE(empty.cookie("x"));
}

TEST(CookieTest, HeaderValueTable) {
    using namespace std::chrono;
    auto when = sys_days(year(2015) / 10 / 21) + hours(7) + minutes(28);
    struct Case {
        Cookie cookie;
        std::string header;
    };
    std::vector<Case> cases;
    {
        Cookie c = named("authToken", "tok");
        c.httpOnly = true;
        c.sameSite = "Lax";
        c.maxAge = 604800;
        cases.push_back({c, "authToken=tok; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"});
    }
    {
        Cookie c = named("authToken", "");
        // A negative age is written as zero, the same text that an age of 0 gives below. Where no
        // age is set, as in the fourth case, the attribute is left out.
        c.maxAge = -1;
        cases.push_back({c, "authToken=; Path=/; Max-Age=0"});
    }
    {
        Cookie c = named("a", "b");
        c.maxAge = 0;
        c.secure = true;
        cases.push_back({c, "a=b; Path=/; Max-Age=0; Secure"});
    }
    {
        Cookie c = named("a", "x y");
        // An empty path drops the Path attribute, which otherwise defaults to "/". The blank in
        // the value is what makes it quoted.
        c.path = "";
        c.domain = "example.org";
        c.expires = when;
        c.sameSite = "Strict";
        cases.push_back({c, "a=\"x y\"; Domain=example.org; Expires=Wed, 21 Oct 2015 07:28:00 GMT; SameSite=Strict"});
    }
    {
        // Semicolon, carriage return and line feed are removed from the value, so the text after
        // them can start neither an attribute nor a header line. The blank that remains causes the
        // quotes. The path loses its semicolon in the same way.
        Cookie c = named("inj", "v;\r\nSet-Cookie: evil");
        c.path = "/p;x";
        cases.push_back({c, "inj=\"vSet-Cookie: evil\"; Path=/px"});
    }
    for (const auto& c : cases) EXPECT_EQ(c.cookie.headerValue(), c.header);

    // Both cookies are called authToken, yet two headers result: addCookie appends and does not
    // replace.
    Response res;
    res.addCookie(cases[0].cookie);
    res.addCookie(cases[1].cookie);
    EXPECT_EQ(res.headers.all("Set-Cookie").size(), 2u);
}

TEST(LoopbackTest, Table) {
    // The whole 127 block counts, as do bracketed IPv6 and IPv4-mapped addresses in either letter
    // case. The check works on address text: the name "localhost" is not resolved and an empty
    // address is not local.
    for (auto [addr, loop] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true},
             {"127.1.2.3", true},
             {"::1", true},
             {"[::1]", true},
             {"::ffff:127.0.0.1", true},
             {"::FFFF:127.9.9.9", true},
             {"::ffff:10.0.0.1", false},
             {"10.0.0.1", false},
             {"128.0.0.1", false},
             {"::2", false},
             {"", false},
             {"localhost", false},
         }) {
        Request r;
        r.remoteAddress = addr;
        EXPECT_EQ(r.fromLoopback(), loop) << addr;
    }
}

TEST(FormTest, UrlEncodedBodyThenQuery) {
    Request req;
    // The charset parameter must not keep the body from being recognised. Body pairs come before
    // query pairs, so x is "1" from the body and not "q" from the query.
    req.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    req.body = "name=J%C3%BCrgen+M&x=1&x=2";
    req.rawQuery = "x=q&email=a%40b";
    auto form = req.form();
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->value("name"), "J\xc3\xbcrgen M");
    EXPECT_EQ(form->value("x"), "1");
    EXPECT_EQ(form->value("email"), "a@b");
    EXPECT_FALSE(form->has("nope"));

    // A body of another type is not an error: the form then holds just the query pairs.
    Request json;
    json.headers.set("Content-Type", "application/json");
    json.body = "{\"a\":1}";
    json.rawQuery = "k=v";
    auto f = json.form();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->values, (Pairs{{"k", "v"}}));
}

// The line break in front of each delimiter belongs to the delimiter, not to the value before it.
// That is why the "empty" part has a blank line ending its headers and then another break before
// the closing delimiter. One part writes its header name in lower case to check that case is
// ignored.
std::string multipartBody(const std::string& boundary, const std::string& bigFile) {
    std::string b;
    b += "preamble to ignore\r\n";
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"title\"\r\n\r\n";
    b += "Hello\r\nWorld";  // a line break inside a value stays
    b += "\r\n--" + boundary + "\r\n";
    // On the wire the backslashes are doubled inside the quoted name. Unescaped it is a full
    // Windows path, of which the form keeps the last component, a.txt.
    b += "Content-Disposition: form-data; name=\"small\"; filename=\"C:\\\\Users\\\\me\\\\a.txt\"\r\n";
    b += "Content-Type: text/plain\r\n\r\n";
    b += "tiny";
    b += "\r\n--" + boundary + "\r\n";
    b += "content-disposition: form-data; name=\"big\"; filename=\"seed.db\"\r\n";
    b += "Content-Type: application/octet-stream\r\n\r\n";
    b += bigFile;
    b += "\r\n--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"empty\"\r\n\r\n";
    b += "\r\n--" + boundary + "--\r\nepilogue";
    return b;
}

// Content that looks like the boundary without being it, across read chunks.
std::string bigContent(const std::string& boundary, size_t size) {
    std::string s;
    unsigned x = 7;
    while (s.size() < size) {
        // The size grows by one between insertions, so each multiple of 70000 is met exactly. For
        // 300000 bytes that gives five near-boundaries, at 0, 70000, 140000, 210000 and 280000,
        // each wrong in its last character alone.
        if (s.size() % 70000 == 0) s += "\r\n--" + boundary.substr(0, boundary.size() - 1) + "X";
        // A fixed seed and unsigned wraparound give the same bytes on every run.
        x = x * 1103515245 + 12345;
        s.push_back(char(x >> 16));
    }
    s.resize(size);
    return s;
}

// Holds for any memory limit between the 4 bytes of "tiny" and the size of the big file, since it
// expects the first in memory and the second on disk. A failed ASSERT leaves this helper but not
// the test that called it.
void checkMultipart(const Form& form, const std::string& big) {
    EXPECT_EQ(form.value("title"), "Hello\r\nWorld");
    EXPECT_TRUE(form.has("empty"));
    EXPECT_EQ(form.value("empty"), "");
    const FormFile* small = form.file("small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->fileName, "a.txt");
    EXPECT_EQ(small->contentType, "text/plain");
    EXPECT_TRUE(small->spillPath.empty());
    EXPECT_EQ(small->read().value(), "tiny");
    const FormFile* file = form.file("big");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, "seed.db");
    EXPECT_EQ(file->size, big.size());
    EXPECT_TRUE(file->data.empty());
    ASSERT_FALSE(file->spillPath.empty());
    auto content = file->read();
    ASSERT_TRUE(content);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch.
    EXPECT_TRUE(*content == big);
}

TEST(FormTest, MultipartSpillsLargeFilesUntilTheRequestIsGone) {
    test::TempDir dir;
    const std::string boundary = "----qmBoundary7MA4YWxk";
    std::string big = bigContent(boundary, 300000);
    std::filesystem::path spilled;
    {
        Request req;
        req.headers.set("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
        req.body = multipartBody(boundary, big);
        auto form = req.form(FormLimits{.maxMemoryBytes = 1000, .tempDir = dir.path()});
        ASSERT_TRUE(form) << form.error().message;
        checkMultipart(*form, big);
        // Copied out because the form is gone by the time the last check needs the path.
        spilled = form->file("big")->spillPath;
        EXPECT_EQ(spilled.parent_path(), dir.path());
        Request copy = req;  // a copy keeps the files alive too
        // Drops this request's share of the files. The spilled file goes once the copy and the
        // form have left the block too.
        req = Request{};
        EXPECT_TRUE(std::filesystem::exists(spilled));
    }
    EXPECT_FALSE(std::filesystem::exists(spilled));
}

TEST(FormTest, MultipartBodyReadFromItsFile) {
    test::TempDir dir;
    const std::string boundary = "xyz";
    std::string big = bigContent(boundary, 1 << 20);
    Request req;
    req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The inline body stays empty, so the parts can come from nowhere but this file, which is a
    // little over 1 MiB against a limit of 64 KiB.
    req.bodyFile = dir.file("body");
    test::writeFile(req.bodyFile.string(), multipartBody(boundary, big));
    auto form = req.form(FormLimits{.maxMemoryBytes = 64 * 1024, .tempDir = dir.path()});
    ASSERT_TRUE(form) << form.error().message;
    checkMultipart(*form, big);
}

TEST(FormTest, BrokenMultipartIsAnError) {
    struct Case {
        std::string contentType, body;
    };
    // In order: no boundary parameter, a boundary that does not occur, a part without a closing
    // delimiter, and a header block that does not end. Each gives an error, not a partial form.
    for (const Case& c : std::vector<Case>{
             {"multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
             {"multipart/form-data; boundary=b", "no delimiter at all"},
             {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated"},
             {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a"},
         }) {
        Request req;
        req.headers.set("Content-Type", c.contentType);
        req.body = c.body;
        EXPECT_FALSE(req.form()) << c.body;
    }
}

TEST(RequestTest, BodyTextReadsTheSpilledBody) {
    test::TempDir dir;
    Request req;
    req.body = "inline";
    EXPECT_EQ(req.bodyText().value(), "inline");
    // Once a body file is set it wins over the inline text, which is still there. A file that
    // cannot be read is then an error, with no return to the inline text.
    req.bodyFile = dir.file("b");
    test::writeFile(req.bodyFile.string(), "on disk");
    EXPECT_EQ(req.bodyText().value(), "on disk");
    req.bodyFile = dir.file("missing");
    EXPECT_FALSE(req.bodyText());
}

}  // namespace
}  // namespace quillmar::http

namespace quillmar::http {
namespace {

TEST(ResponseTest, WithoutAServerOpenStreamKeepsFramesAndDisconnectRunsOnClose) {
    Response res;
    auto stream = res.openStream();
    // Opening twice gives the same stream, not a second one.
    EXPECT_EQ(res.openStream(), stream);
    auto* mem = dynamic_cast<MemoryStream*>(stream.get());
    ASSERT_NE(mem, nullptr);
    int closes = 0;
    stream->onClose([&] { ++closes; });
    EXPECT_TRUE(stream->write("event: a\n\n"));
    mem->disconnect();
    EXPECT_FALSE(stream->write("event: b\n\n"));
    // The disconnect came first, so this close must not run the callback again.
    stream->close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(mem->frames(), std::vector<std::string>{"event: a\n\n"});
}

TEST(ResponseTest, RedirectSetsLocationAndEscapesTheLink) {
    Response res;
    res.redirect(303, "/a?x=\"<b>\"");
    EXPECT_EQ(res.status, 303);
    // The header carries the target as given, while the link in the body escapes it for HTML, with
    // quotes as numeric entities.
    EXPECT_EQ(res.headers.get("Location"), "/a?x=\"<b>\"");
    EXPECT_EQ(res.body(), "<a href=\"/a?x=&#34;&lt;b&gt;&#34;\">See Other</a>.\n\n");
}

}  // namespace
}  // namespace quillmar::http
