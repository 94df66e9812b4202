// The built message read back by an independent MIME reader (GMime): the
// same headers, parts, names and bytes, on lines any transport accepts.
#include "smtp/message.h"
#include "smtp/encode.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace quillmar;

// The tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Serves both as what GMime read and as what a case expects. A field left empty in an expected
// part is not compared in some places; the loop in the first test decides which.
struct Part {
    std::string type;  // "text/plain"
    std::string disposition;
    std::string filename;
    std::string contentID;
    std::string bytes;  // decoded content
    std::vector<Part> children;
};

// The message as GMime sees it, copied into plain strings so that nothing here points into GMime's
// objects once parse() returns.
struct Parsed {
    std::string subject;
    std::vector<std::pair<std::string, std::string>> to, cc;  // name, address
    // Holds the names of the message's own headers followed by those of its parts, so a header
    // smuggled into a nested part shows up here too. Names may repeat; the tests just search the
    // list.
    std::vector<std::string> headerNames;
    Part body;
};

// For GMime calls that hand over a string the caller must free: copies it, then frees it. Null
// becomes an empty string, and g_free accepts null. Strings that GMime keeps must not come through
// here.
std::string take(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

std::vector<std::pair<std::string, std::string>> addresses(InternetAddressList* list) {
    std::vector<std::pair<std::string, std::string>> out;
    // A null list gives an empty result, so a message without a Cc header compares equal to a case
    // with no cc. An entry that is not a mailbox, such as a group, is kept with an empty address,
    // so it still shows as a difference.
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        const char* name = internet_address_get_name(a);
        const char* addr =
            INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : "";
        out.emplace_back(name ? name : "", addr ? addr : "");
    }
    return out;
}

// Walks the MIME tree depth first. A multipart gets its type and children and nothing else, so its
// bytes stay empty; a leaf gets its disposition, names and decoded content.
Part readPart(GMimeObject* obj) {
    Part p;
    p.type = take(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj)));
    if (GMIME_IS_MULTIPART(obj)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(obj)); ++i)
            p.children.push_back(readPart(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i)));
        return p;
    }
    // An object that is neither a multipart nor a plain part, such as an embedded message, keeps
    // just its type; the part functions below accept only a GMimePart.
    if (!GMIME_IS_PART(obj)) return p;
    GMimePart* part = GMIME_PART(obj);
    const char* d = g_mime_object_get_disposition(obj);
    p.disposition = d ? d : "";
    const char* f = g_mime_part_get_filename(part);
    p.filename = f ? f : "";
    const char* id = g_mime_part_get_content_id(part);
    p.contentID = id ? id : "";
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing the wrapper out undoes the transfer encoding, so base64 and quoted-printable parts
    // both arrive as the original bytes. The character set is not converted.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    // The byte array belongs to the stream, so the copy has to be made before the unref. Passing
    // the length keeps NUL bytes in the content.
    p.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
    return p;
}

std::vector<std::string> headerNames(GMimeObject* obj) {
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i)
        out.push_back(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)));
    return out;
}

// Every header name anywhere in the message.
void collectNames(GMimeObject* obj, std::vector<std::string>& out) {
    // Takes the object's own names first, then goes down into the children of a multipart, adding
    // to the same list.
    for (auto& n : headerNames(obj)) out.push_back(n);
    if (GMIME_IS_MULTIPART(obj))
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(obj)); ++i)
            collectNames(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i), out);
}

Parsed parse(const std::string& raw) {
    // A static local is initialised once, so GMime is set up on the first parse and later calls
    // skip it.
    static bool started = [] {
        g_mime_init();
        return true;
    }();
    (void)started;
    // The stream is built from raw and the parser reads from it, so both are released after the
    // message has been read, at the end of the function.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    Parsed out;
    // If GMime cannot make a message, the result stays empty and the comparisons in the caller
    // report it.
    if (msg) {
        const char* s = g_mime_message_get_subject(msg);
        out.subject = s ? s : "";
        out.to = addresses(g_mime_message_get_to(msg));
        out.cc = addresses(g_mime_message_get_cc(msg));
        out.headerNames = headerNames(GMIME_OBJECT(msg));
        // The MIME part is borrowed from the message, so its names and contents are copied before
        // the message is released.
        collectNames(g_mime_message_get_mime_part(msg), out.headerNames);
        out.body = readPart(g_mime_message_get_mime_part(msg));
        g_object_unref(msg);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

// What any transport requires of the text: CRLF everywhere, no bare CR or
// LF, no line over 998 octets, nothing but ASCII outside the bodies we left.
void expectWellFormed(const std::string& raw, const std::string& what) {
    // `start` is the offset of the current line's first octet. For "ab\r\n" the LF is at 3, and 3
    // - 1 - 0 gives 2 octets, so the limit is checked without the CRLF. A failed ASSERT leaves
    // this helper but not the test that called it.
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            ASSERT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << what << ": bare CR at " << i;
        } else if (raw[i] == '\n') {
            // The i > 0 test guards the look back at the byte before, which does not exist for an
            // LF that opens the text.
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << what << ": bare LF at " << i;
            EXPECT_LE(i - 1 - start, smtp::kMaxLineOctets) << what << ": line at " << start;
            start = i + 1;
        } else {
            EXPECT_LT(static_cast<unsigned char>(raw[i]), 0x80) << what << ": 8-bit byte at " << i;
        }
    }
    EXPECT_TRUE(raw.ends_with("\r\n")) << what;
}

// A single-part body reads back with CRLF line ends and a final line end.
std::string crlf(std::string_view text) { return smtp::normalizeCRLF(text); }

// The length is given because the bytes contain NULs, where a plain literal would end: 8 bytes up
// to the first of them, then 4, then the 4 of IHDR make 16.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kGIF = "GIF89a\x01\x00\x01\x00\x80\x00\x00";

smtp::Attachment file(std::string name, std::string type, std::string bytes) {
    return smtp::Attachment{std::move(name), std::move(type), smtp::bytesContent(std::move(bytes)), ""};
}

// Builds each case, checks the raw text for transport rules, then compares GMime's reading with
// the expected tree. The text mixes trailing blanks, a leading dot, an equals sign, UTF-8 and a
// 2000-character line with no line end, so it survives only if encoding and folding are undone
// exactly. As a single-part body it comes back with a final CRLF added.
TEST(BuildMessage, GMimeReadsBackHeadersPartsNamesAndBytes) {
    const std::string longLine(2000, 'x');
    const std::string text = "Grüße aus Köln \nline with trailing space   \n\ttabbed\t\n.a dot first\na=b\n" + longLine;
    const std::string html = "<p>Hallo <b>Welt</b> — ½</p>";
    const std::string b64png = smtp::base64Encode(kPNG);
    const std::string b64gif = smtp::base64Encode(kGIF);
    // The PNG payload is broken by a CRLF and a space after its first 8 characters, as folded HTML
    // might have it, and must still decode to kPNG. The GIF's URI carries a filename parameter,
    // which should become the name of its part.
    const std::string inlineHTML = "<p>two images</p><img src=\"data:image/png;base64," + b64png.substr(0, 8) +
                                   "\r\n " + b64png.substr(8) +
                                   "\"><img src=\"data:image/gif;filename=dot.gif;base64," + b64gif + "\">";
    // Tries to close the quoted filename, add a second name and start a new header. The expected
    // name keeps the quotes and the backslash but has a space for the CR and another for the LF,
    // hence the two spaces before X-Injected.
    const std::string hostile = "evil\"; name=\"x.exe\r\nX-Injected: 1\\";
    // At 304 characters the name is too long for a short header line, yet it must read back whole.
    const std::string longName = std::string(300, 'n') + ".txt";
    const std::string binary = std::string("\0\1\2\xff\xfe line\r\n", 11) + std::string(500, '\x80');

    // The expected tree is written by hand from the request. An attachment type that is empty,
    // malformed, overlong or holds a line break is expected to turn into application/octet-stream,
    // while "text/calendar; method=REPLY" stays text/calendar. An attachment whose type is
    // replaced keeps its name and bytes.
    struct Case {
        const char* what;
        smtp::SendRequest req;
        std::string subject;
        std::vector<std::pair<std::string, std::string>> to, cc;
        Part body;
    } cases[] = {
        {"plain text, non-ASCII subject and names",
         {.from = "sender@example.test",
          .to = {"José Ñúñez <jose@example.test>", "plain@example.test"},
          .cc = {"\"Smith, John\" <john@example.test>"},
          .bcc = {"hidden@example.test"},
          .subject = "Grüße — 日本語のテスト",
          .textBody = text},
         "Grüße — 日本語のテスト",
         {{"José Ñúñez", "jose@example.test"}, {"", "plain@example.test"}},
         {{"Smith, John", "john@example.test"}},
         {.type = "text/plain", .bytes = crlf(text) + "\r\n"}},
        {"HTML only",
         {.from = "sender@example.test",
          .to = {"a@example.test"},
          .subject = "=?not an encoded word?=",
          .htmlBody = html},
         "=?not an encoded word?=",
         {{"", "a@example.test"}},
         {},
         {.type = "text/html", .bytes = crlf(html) + "\r\n"}},
        {"HTML with two inline data: images",
         {.from = "sender@example.test", .to = {"a@example.test"}, .subject = "Bilder", .htmlBody = inlineHTML},
         "Bilder",
         {{"", "a@example.test"}},
         {},
         {.type = "multipart/mixed",
          .children = {{.type = "text/html"},
                       {.type = "image/png", .disposition = "inline", .bytes = kPNG},
                       {.type = "image/gif", .disposition = "inline", .filename = "dot.gif", .bytes = kGIF}}}},
        {"both bodies and attachments with hostile names",
         {.from = "sender@example.test",
          .to = {"a@example.test"},
          .subject = std::string(1200, 's'),
          .textBody = "see attached",
          .htmlBody = "<p>see attached</p>",
          .attachments = {file(hostile, "text/html\r\nX-Evil: 1", "one"),
                          file("résumé 履歴書.pdf", "application/pdf", binary), file(longName, "", "long"),
                          file("semi;colon=eq \"q\".bin", "image/png", ""), file("type.bin", "not a type", "t"),
                          file("long.bin", "x/" + std::string(2000, 'y'), ""),
                          file("reply.ics", "text/calendar; method=REPLY", "BEGIN:VCALENDAR"),
                          file("param.ics", "text/calendar; method=\"R\r\nX-Evil: 1\"", "p")}},
         std::string(1200, 's'),
         {{"", "a@example.test"}},
         {},
         {.type = "multipart/mixed",
          .children =
              {{.type = "multipart/alternative",
                .children = {{.type = "text/plain", .bytes = "see attached"},
                             {.type = "text/html", .bytes = "<p>see attached</p>"}}},
               {.type = "application/octet-stream",
                .disposition = "attachment",
                .filename = "evil\"; name=\"x.exe  X-Injected: 1\\",
                .bytes = "one"},
               {.type = "application/pdf",
                .disposition = "attachment",
                .filename = "résumé 履歴書.pdf",
                .bytes = binary},
               {.type = "application/octet-stream", .disposition = "attachment", .filename = longName, .bytes = "long"},
               {.type = "image/png", .disposition = "attachment", .filename = "semi;colon=eq \"q\".bin"},
               {.type = "application/octet-stream", .disposition = "attachment", .filename = "type.bin", .bytes = "t"},
               {.type = "application/octet-stream", .disposition = "attachment", .filename = "long.bin"},
               {.type = "text/calendar",
                .disposition = "attachment",
                .filename = "reply.ics",
                .bytes = "BEGIN:VCALENDAR"},
               {.type = "application/octet-stream",
                .disposition = "attachment",
                .filename = "param.ics",
                .bytes = "p"}}}},
        {"neither body nor attachment",
         {.from = "sender@example.test", .to = {"a@example.test"}, .subject = "empty"},
         "empty",
         {{"", "a@example.test"}},
         {},
         {.type = "multipart/mixed"}},
    };

    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = smtp::buildMessage(c.req);
        // The message is read through *raw from here on, so a failed build has to stop the test.
        ASSERT_TRUE(raw) << raw.error().message;
        expectWellFormed(*raw, c.what);
        // Looks for the address anywhere in the text, so a leak into another header or a body
        // counts as well as a Bcc line.
        EXPECT_EQ(raw->find("hidden@example.test"), std::string::npos) << "Bcc leaked";
        EXPECT_EQ(raw->find("\r\nBcc:"), std::string::npos);

        Parsed got = parse(*raw);
        EXPECT_EQ(got.subject, c.subject);
        EXPECT_EQ(got.to, c.to);
        EXPECT_EQ(got.cc, c.cc);
        for (const auto& n : got.headerNames) {
            EXPECT_NE(n, "X-Injected");
            EXPECT_NE(n, "X-Evil");
        }
        ASSERT_EQ(got.body.type, c.body.type);
        // The loops below index both trees with one counter, so a differing number of children has
        // to stop the test first.
        ASSERT_EQ(got.body.children.size(), c.body.children.size());
        // A body without children is compared by its bytes. The case with neither body nor
        // attachment comes here too: its multipart has no children, and both sides hold empty
        // bytes.
        if (c.body.children.empty()) {
            EXPECT_EQ(got.body.bytes, c.body.bytes);
            continue;
        }
        for (size_t i = 0; i < c.body.children.size(); ++i) {
            const Part& want = c.body.children[i];
            const Part& part = got.body.children[i];
            SCOPED_TRACE("part " + std::to_string(i));
            EXPECT_EQ(part.type, want.type);
            EXPECT_EQ(part.disposition, want.disposition);
            // Empty expected bytes mean "not compared" for a body part, because the HTML with
            // images is rewritten with ids unknown beforehand. For an attachment they are a real
            // expectation: the empty .bin file must come back empty.
            if (!want.bytes.empty() || want.disposition == "attachment") {
                EXPECT_EQ(part.bytes, want.bytes);
            }
            ASSERT_EQ(part.children.size(), want.children.size());
            // One level of nesting is enough for the expected trees: the deepest is the
            // multipart/alternative inside multipart/mixed, with the text first and the HTML
            // second.
            for (size_t k = 0; k < want.children.size(); ++k) {
                EXPECT_EQ(part.children[k].type, want.children[k].type);
                EXPECT_EQ(part.children[k].bytes, want.children[k].bytes);
            }
            if (want.disposition == "attachment") {
                EXPECT_EQ(part.filename, want.filename);
            }
            if (want.disposition == "inline") {
                // Child 0 is the HTML, so an image's place among the children equals its number:
                // the PNG at 1 has an id starting "quillmar-inline-1-". The rest of the id is not
                // fixed by the test.
                EXPECT_TRUE(part.contentID.starts_with("quillmar-inline-" + std::to_string(i) + "-")) << part.contentID;
                // The HTML names each image by its id; a nameless image is named by its id.
                EXPECT_NE(got.body.children[0].bytes.find("cid:" + part.contentID), std::string::npos);
                EXPECT_EQ(part.filename, want.filename.empty() ? part.contentID : want.filename);
            }
        }
    }
}

TEST(BuildMessage, ReportsAnAttachmentThatCannotBeRead) {
    smtp::SendRequest req{.from = "a@example.test", .to = {"b@example.test"}, .textBody = "x"};
    // The content is a function called while the message is built, so a failure to read shows up
    // there. buildMessage must return that error and no partial message.
    req.attachments.push_back({"a.txt", "text/plain", [] { return Result<std::string>(fail("disk gone")); }, ""});
    auto raw = smtp::buildMessage(req);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "disk gone");
}

// Looks at the raw text, since a parser would undo the quoting. "a..b" gets quotes because a
// dot-atom cannot hold two dots in a row, and a quote inside is escaped. The CR and LF in the last
// case turn into two spaces, which keeps "Bcc: x" inside the quoted local part.
TEST(BuildMessage, FromIsAnAngleAddressQuotedWhenNotADotAtom) {
    struct Case {
        const char* from;
        const char* header;
        const char* messageIDDomain;
    } cases[] = {
        {"ann@example.test", "From: <ann@example.test>\r\n", "@example.test>"},
        {"first.last@example.test", "From: <first.last@example.test>\r\n", "@example.test>"},
        {"a..b@example.test", "From: <\"a..b\"@example.test>\r\n", "@example.test>"},
        {"with space@example.test", "From: <\"with space\"@example.test>\r\n", "@example.test>"},
        {"q\"uote@example.test", "From: <\"q\\\"uote\"@example.test>\r\n", "@example.test>"},
        {"no-at-sign", "From: <no-at-sign@>\r\n", "@localhost>"},
        {"two@at@example.test", "From: <\"two@at\"@example.test>\r\n", "@localhost>"},
        {"line\r\nBcc: x@example.test", "From: <\"line  Bcc: x\"@example.test>\r\n", "@example.test>"},
    };
    for (const auto& c : cases) {
        auto raw = smtp::buildMessage({.from = c.from, .to = {"b@example.test"}, .textBody = "x"});
        ASSERT_TRUE(raw);
        // Using starts_with also fixes From as the first header of the message.
        EXPECT_TRUE(raw->starts_with(c.header)) << c.from << "\n" << raw->substr(0, 80);
        auto id = raw->find("Message-ID: <");
        ASSERT_NE(id, std::string::npos);
        // Cuts the Message-ID line out up to its CRLF, so the domain is checked at the end of that
        // line and cannot match elsewhere.
        auto end = raw->find("\r\n", id);
        EXPECT_TRUE(raw->substr(id, end - id).ends_with(c.messageIDDomain)) << c.from;
        EXPECT_EQ(raw->find("\r\nBcc:"), std::string::npos);
    }
}

// An encoded line holds at most 76 characters, the soft break's "=" included, so 100 x's split
// after 75. After 74 y's the three characters of "=3D" would make 77, so the break comes before
// them and the escape stays whole. A blank is escaped just where a line or the text ends.
TEST(QuotedPrintable, KeepsLinesShortAndWhiteSpaceVisible) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string(100, 'x'), std::string(75, 'x') + "=\r\n" + std::string(25, 'x')},
        {"a=b", "a=3Db"},
        {"é", "=C3=A9"},
        {"end \nnext", "end=20\r\nnext"},
        {"tab\t\r\n", "tab=09\r\n"},
        {"trailing ", "trailing=20"},
        {"lone\rcr", "lone\r\ncr"},
        {std::string(74, 'y') + "=", std::string(74, 'y') + "=\r\n=3D"},
    };
    for (const auto& c : cases) EXPECT_EQ(smtp::quotedPrintableEncode(c.in), c.out) << c.in;
}

// The tab makes the first payload undecodable, so its URI stays in the HTML and yields no image.
// It still uses up number 1, and the image that does decode becomes number 2.
TEST(DataURIs, UndecodablePayloadStaysAndStillCounts) {
    auto got =
        smtp::extractDataURIs("<img src=\"data:image/png;base64,AAAA\tAAAA\"><img src=\"data:image/png;base64,AAAA\">");
    // Stops the test unless there is exactly one image, since images[0] is read below.
    ASSERT_EQ(got.images.size(), 1u);
    EXPECT_TRUE(got.images[0].contentID.starts_with("quillmar-inline-2-"));
    EXPECT_NE(got.html.find("data:image/png;base64,AAAA\tAAAA"), std::string::npos);
    EXPECT_NE(got.html.find("cid:" + got.images[0].contentID), std::string::npos);
}

}  // namespace

namespace {

// Unfolded, 120 entries of at least 31 characters make over 3700, far past the line limit, so the
// header has to fold. Reading the list back shows that no fold cut an address or changed the
// order.
TEST(BuildMessage, LongRecipientListsFoldBetweenEntriesAndAnOverlongEntryIsRefused) {
    smtp::SendRequest req{.from = "a@example.test", .textBody = "x"};
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 120; ++i) {
        req.to.push_back("recipient-number-" + std::to_string(i) + "@example.test");
        want.emplace_back("", req.to.back());
    }
    auto raw = smtp::buildMessage(req);
    ASSERT_TRUE(raw) << raw.error().message;
    expectWellFormed(*raw, "120 recipients");
    EXPECT_EQ(parse(*raw).to, want);

    // This one address has 1013 characters. With no place between entries to fold, it cannot fit
    // on a line, so the build must fail.
    req.to = {std::string(1000, 'l') + "@example.test"};
    EXPECT_FALSE(smtp::buildMessage(req));
}

}  // namespace
