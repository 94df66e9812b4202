// The MIME body parser over the corpus in tests/fixtures/mime: each case
// states the text body, the HTML body and the parts it must yield; and the
// fallback parser that recovers bodies from what GMime refuses.
#include "sync/mime_body.h"
#include "sync/mime_fallback.h"

#include "support/support.h"
#include "sync/mime_corpus.h"

#include <gtest/gtest.h>

namespace quillmar::sync {
namespace {

// Inline images come before attachments whatever their order in the message, so the corpus has to
// list its expected parts in that order too.
std::vector<Want> partsOf(const ParsedBody& b) {
    std::vector<Want> out;
    for (const auto& i : b.inlineImages) out.push_back({true, i.filename, i.contentType, i.contentID, i.data});
    for (const auto& f : b.attachments) out.push_back({false, f.filename, f.contentType, f.contentID, f.data});
    return out;
}

// Comparing text instead of structs makes a failure readable: each part takes one line, and
// PrintToString escapes the bytes that cannot be printed.
std::string show(const std::vector<Want>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += std::string(p.inlineImage ? "inline " : "file ") + p.filename + " | " + p.contentType + " | " +
               p.contentID + " | " + ::testing::PrintToString(p.data) + "\n";
    return out;
}

TEST(MimeBody, CorpusYieldsTheStatedBodiesAndParts) {
    for (const auto& c : corpus()) {
        SCOPED_TRACE(c.file);
        auto parsed = parseEmailBodyWithMessage(fixture(c.file));
        // A parse error here ends the whole test, so the corpus files after the failing one are
        // not checked in that run.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->html, c.html);
        EXPECT_EQ(show(partsOf(*parsed)), show(c.parts));
    }
}

TEST(MimeBody, UndecodablePartsAreLoggedAndKept) {
    // The capture has to exist before the parse, or the lines logged by it would be missed.
    test::LogCapture log;
    auto parsed = parseEmailBodyWithMessage(fixture("undecodable_parts.eml"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(log.count("a application/octet-stream part in unknown transfer encoding \"x-private\" kept undecoded"),
              1u);
    EXPECT_EQ(log.count("unknown charset \"x-no-such-charset\""), 1u);
    // Parts that cannot be decoded are dealt with inside the main parser. They do not make it give
    // up on the message, so the fallback stays out of it.
    EXPECT_EQ(log.count("using manual fallback"), 0u);
}

TEST(MimeBody, NestingBeyondTheLimitIsKeptWholeAsOneAttachment) {
    {
        auto shallow = parseEmailBodyWithMessage(nested(63));
        ASSERT_TRUE(shallow);
        EXPECT_EQ(shallow->text, "hello deep") << "63 levels are walked";
        EXPECT_TRUE(shallow->attachments.empty());
    }
    // The depth of 10000 shows that the walk stops at the limit instead of recursing with the
    // input, which could exhaust the stack. Both depths must be cut at the same level, the part
    // with boundary b64.
    for (int depth : {65, 10000}) {
        SCOPED_TRACE(depth);
        auto deep = parseEmailBodyWithMessage(nested(depth));
        ASSERT_TRUE(deep) << deep.error().message;
        EXPECT_EQ(deep->text, "");
        ASSERT_EQ(deep->attachments.size(), 1u);
        const auto& opaque = deep->attachments[0];
        EXPECT_EQ(opaque.contentType, "multipart/mixed");
        EXPECT_TRUE(opaque.data.starts_with("Content-Type: multipart/mixed; boundary=\"b64\""))
            << opaque.data.substr(0, 80);
        // The innermost text is still inside the opaque attachment, so nothing is lost by not
        // walking further.
        EXPECT_NE(opaque.data.find("hello deep"), std::string::npos);
    }
}

TEST(MimeBody, MessagesGMimeRefusesFallBackToTheirBodies) {
    struct Fallback {
        std::string name, raw, text, html;
    };
    // The filler alone is 1,048,576 bytes. With the header name and line end this one header comes
    // to 1,048,588 bytes, just over 1 MiB.
    const std::string bigHeader = "X-Filler: " + std::string(1 << 20, 'x') + "\r\n";
    const std::vector<Fallback> cases = {
        {"header block over 1 MiB",
         bigHeader + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                     "plain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n",
         "plain\r\n", "<p>html</p>\r\n"},
        {"unknown transfer encoding at the top",
         "Subject: x\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: x-custom\r\n\r\nraw body\r\n",
         "raw body\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The same input goes through both entry points: the first reports the failure, the second
        // hides it and returns what the fallback recovers. The capture spans both calls, so a
        // count of one also shows that the first does not log these lines itself.
        EXPECT_FALSE(parseEmailBodyWithMessage(c.raw));
        ParsedBody b = parseEmailBody(c.raw);
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.html, c.html);
        EXPECT_TRUE(b.attachments.empty() && b.inlineImages.empty());
        EXPECT_EQ(log.count("[sync] parseEmailBody: MIME reader failed ("), 1u);
        EXPECT_EQ(log.count("using manual fallback"), 1u);
    }
}

// Each line encodes 57 bytes, which is 19 groups of three and gives 76 characters. As 57 divides
// by three, only the last line can end in a short group. Two leftover bytes become three
// characters, plus one "=" when padded; one leftover byte becomes two characters, plus "==" when
// padded.
std::string base64Lines(const std::string& bytes, bool padded) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 57) {
        const size_t end = std::min(bytes.size(), i + 57);
        for (size_t j = i; j < end; j += 3) {
            // The cast to uint8_t comes first because char may be signed: a byte above 127 would
            // otherwise widen to a negative number and set high bits, and the table index below
            // would run out of range.
            uint32_t n = uint32_t(uint8_t(bytes[j])) << 16;
            if (j + 1 < end) n |= uint32_t(uint8_t(bytes[j + 1])) << 8;
            if (j + 2 < end) n |= uint32_t(uint8_t(bytes[j + 2]));
            out += a[n >> 18];
            out += a[(n >> 12) & 63];
            if (j + 1 < end || padded) out += j + 1 < end ? a[(n >> 6) & 63] : '=';
            if (j + 2 < end || padded) out += j + 2 < end ? a[n & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

// Parts larger than the decoder's 64 KiB steps, of sizes around a step's
// edge, come out whole: a step's last bytes, the held-back group and the
// end of the part are where a decode in place could lose or add bytes.
TEST(MimeBody, LargePartsDecodeWholeAcrossDecodingSteps) {
    auto message = [](const std::string& headers, const std::string& body) {
        // The headers must end in a line break, since the one added here makes the blank line. The
        // break before the closing boundary belongs to the boundary, not to the content, so
        // expected values do not include it.
        return "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
               "--b\r\n" +
               headers + "\r\n" + body + "\r\n--b--\r\n";
    };
    // 49152 bytes encode to exactly 65536 base64 characters, line ends not counted, so its
    // neighbours fall just short of and just past a 64 KiB step. The sizes 1, 2 and 3 cover each
    // length of the final group.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(49151), size_t(49152), size_t(49153), size_t(65536),
                     size_t(150001)}) {
        std::string bytes(n, '\0');
        // A repeatable but varied pattern (byte 0 is 0, byte 1 is 187) makes a lost, doubled or
        // shifted byte show up, which a run of equal bytes would hide.
        for (size_t i = 0; i < n; ++i) bytes[i] = char((i * 2654435761u) >> 13);
        for (bool padded : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (padded ? " padded" : " unpadded"));
            auto parsed = parseEmailBodyWithMessage(message(
                "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n",
                base64Lines(bytes, padded)));
            ASSERT_TRUE(parsed);
            ASSERT_EQ(parsed->attachments.size(), 1u);
            EXPECT_EQ(parsed->attachments[0].data.size(), n);
            // Comparing inside EXPECT_TRUE keeps a failure from printing up to 150001 bytes; the
            // size check above gives the useful hint.
            EXPECT_TRUE(parsed->attachments[0].data == bytes);
        }
    }

    // Quoted-printable with soft breaks and encoded bytes over several steps.
    std::string text, qp;
    size_t line = 0;
    for (int i = 0; text.size() < 200000; ++i) {
        const bool accent = i % 7 == 0;
        text += accent ? "\xC3\xA9" : "x";
        qp += accent ? "=C3=A9" : "x";
        line += accent ? 6 : 1;
        // A soft break is added once the line holds 70 characters. The longest case is 69 plus an
        // accent's 6, which is 75, and the "=" makes 76, the quoted-printable limit. The break
        // comes between whole characters, so an escape is never split.
        if (line >= 70) qp += "=\r\n", line = 0;
    }
    auto parsed = parseEmailBodyWithMessage(
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text.size(), text.size());
    EXPECT_TRUE(parsed->text == text);

    // Content without a transfer encoding is taken as it stands.
    const std::string plain = std::string(100000, 'p') + "\r\n" + std::string(100000, 'q');
    parsed = parseEmailBodyWithMessage(message("Content-Type: text/html\r\n", plain));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->html == plain);
}

TEST(MimeBody, FileNamesDecodeEncodedWordsInAnyCharset) {
    // An encoded word need not fill the name: the ".xls" directly after one is kept as it stands.
    // An opening "=?" that never becomes a full encoded word comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"plain.txt", "plain.txt"},
        {"=?UTF-8?B?w6l0w6kucGRm?=", "été.pdf"},
        {"=?iso-8859-1?Q?r=E9sum=E9.doc?=", "résumé.doc"},
        {"=?koi8-r?B?8NLJ18XU?=.xls", "Привет.xls"},
        {"=?broken", "=?broken"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(decodeMIMEFilename(in), want) << in;
}

TEST(MimeFallback, WalksTextPartsOfRawBytes) {
    struct C {
        std::string name, raw, text, html, logged;
    };
    // The fallback is stricter in places than a mail reader might be. A part without Content-Type
    // is skipped, not taken as plain text. The first text part wins, so a calendar ahead of the
    // plain part becomes the text. A boundary line with trailing spaces does not count as a
    // boundary, which leaves the lines after it in the dropped preamble. Nesting past the limit
    // yields empty bodies.
    const std::vector<C> cases = {
        {"no Content-Type", "Subject: x\r\n\r\nbody\r\n", "", "", "skipping non-text part \"\" (6 bytes)"},
        {"multipart without boundary", "Content-Type: multipart/mixed\n\n  whole body  \n", "whole body", "", ""},
        {"calendar before plain",
         "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/calendar\n\n"
         "BEGIN:VCALENDAR\n--x\nContent-Type: text/plain\n\nplain\n--x--\n",
         "BEGIN:VCALENDAR\n", "", ""},
        {"two Content-Type lines are one value", "Content-Type: text/\nContent-Type: html\n\n<b>x</b>", "", "<b>x</b>",
         ""},
        {"boundary line with trailing spaces",
         "Content-Type: multipart/mixed; boundary=x\n\n--x  \nContent-Type: "
         "text/plain\n\nnot a part\n--x\nContent-Type: text/plain\n\nreal\n--x--\n",
         "real\n", "", ""},
        {"base64 and charset",
         "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ\n18XU\n", "Привет", "",
         ""},
        {"unknown charset stays, made valid", "Content-Type: text/plain; charset=x-none\n\ncaf\xe9", "caf\uFFFD", "",
         ""},
        {"deep nesting stops at the limit", nested(200), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ManualBody b = parseEmailBodyManual(c.raw);
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.html, c.html);
        // An empty logged field means that the log is not checked, not that nothing may be logged.
        if (!c.logged.empty()) {
            EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        }
    }
}

TEST(MimeFallback, Pieces) {
    // Names match in any case. The continuation keeps its leading space and a repeated header is
    // joined without a separator: "a", " b" and "c" give "a bc".
    EXPECT_EQ(manualHeader("Subject: a\r\n b\r\nsubject: c\r\nX: y", "SUBJECT"), "a bc");
    EXPECT_EQ(manualHeader(" Subject: a\nSubject : b", "Subject"), "") << "a continuation first; a name with a space";
    // Text before the first boundary and after the closing one is dropped, and "--b--tail" still
    // closes. Each part keeps its own line ending.
    EXPECT_EQ(manualSplitMultipart("pre\n--b\none\r\n--b\ntwo\n--b--tail\nepilogue", "b"),
              (std::vector<std::string>{"one\r\n", "two\n"}));
    // A last part without a closing boundary is kept, so a message that was cut short still yields
    // its text.
    EXPECT_EQ(manualSplitMultipart("--b\nunclosed\n", "b"), std::vector<std::string>{"unclosed\n"});
    EXPECT_EQ(manualDecodeTransfer("aGVs\r\nbG8=", "Base64"), "hello");
    // Seven characters are not a multiple of four, so the input comes back as it was. The main
    // parser, in contrast, accepts base64 without padding.
    EXPECT_EQ(manualDecodeTransfer("aGVsbG8", "base64"), "aGVsbG8") << "strict: undecoded";
    // "=3D" becomes "=", the soft break joins "b" to "c", and "=XY" stays because it is not
    // hexadecimal. The space before the encoding's name is ignored.
    EXPECT_EQ(manualDecodeTransfer("a=3Db=\r\nc =XY", " quoted-printable"), "a=bc =XY");
    EXPECT_EQ(manualDecodeTransfer("as is", "x-unknown"), "as is");
    // A CRLF blank line takes precedence over a bare LF one even when it comes later, so the first
    // "body" ends up in the header half.
    auto split = manualSplitPart("A: 1\n\nbody\r\n\r\nmore");
    EXPECT_EQ(split.header, "A: 1\n\nbody");
    EXPECT_EQ(split.body, "more");
}

}  // namespace
}  // namespace quillmar::sync
