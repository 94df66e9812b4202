// The MIME body parser over the corpus in tests/fixtures/mime: each case
// states the text body, the HTML body and the parts it must yield; and the
// fallback parser that recovers bodies from what GMime refuses.
#include "sync/mime_body.h"
#include "sync/mime_fallback.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillmar::sync {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/mime/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One part a case expects, inline image or file attachment.
struct Want {
    bool inlineImage;
    std::string filename, contentType, contentID, data;
};

struct Case {
    const char* file;
    std::string text, html;
    std::vector<Want> parts;
};

const std::string kPng = [] {
    const char hex[] =
        "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f00050002"
        "01ff5e2f6b0000000049454e44ae426082";
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}();

const std::vector<Case>& corpus() {
    static const std::vector<Case> cases = {
        {"alternative.eml", "Plain café body.", "<p>HTML café body.</p>", {}},
        {"related_cid.eml",
         "",
         "<p>Logo: <img src=\"cid:logo@example.test\"></p>",
         {{true, "logo.png", "image/png", "logo@example.test", kPng},
          {true, "spacer.gif", "image/gif", "spacer", std::string("GIF89a\x01\0\x01\0\0\0\0,", 14)}}},
        {"rfc822_attached.eml",
         "See the forwarded message.",
         "",
         {{false, "original.eml", "message/rfc822", "",
           "From: Carol <carol@example.test>\r\nSubject: Original\r\nContent-Type: text/plain\r\n\r\n"
           "The original text."}}},
        {"rfc2231_names.eml",
         "Three attachments with encoded names.",
         "",
         {{false, "报告 été.pdf", "application/pdf", "", "%PDF-1.4\n"},
          {false, "résumé.bin", "application/octet-stream", "", "AAAA"},  // no transfer encoding
          {false, "Привет.xls", "application/vnd.ms-excel", "", "cells"}}},
        {"charset-iso-8859-2.eml", "Zażółć gęślą jaźń\r\n", "", {}},
        {"charset-iso-8859-15.eml", "Prix : 5 € - déjà vu\r\n", "", {}},
        {"charset-windows-1251.eml", "Привет, мир\r\n", "", {}},
        {"charset-windows-1252.eml", "naïve “quotes” – dash\r\n", "", {}},
        {"charset-koi8-r.eml", "Съешь же ещё этих мягких булок\r\n", "", {}},
        {"charset-iso-2022-jp.eml", "日本語のテキスト\r\n", "", {}},
        {"charset-shift_jis.eml", "シフトジスの本文\r\n", "", {}},
        {"charset-gb2312.eml", "简体中文正文\r\n", "", {}},
        {"charset-gbk.eml", "简体中文正文，扩展：丂\r\n", "", {}},
        {"charset-gb18030.eml", "中文正文 𠀀\r\n", "", {}},
        {"charset-big5.eml", "繁體中文內容\r\n", "", {}},
        {"charset-euc-kr.eml", "한국어 본문입니다\r\n", "", {}},
        // Each invalid byte is one U+FFFD and the text goes on.
        {"charset-invalid-bytes.eml", "前\uFFFD\uFFFD後\r\n", "", {}},
        {"broken_encodings.eml",
         "A soft break and a € sign, a bad =ZZ escape, \r\nand a trailing soft break",
         "",
         {{false, "unpadded.bin", "application/octet-stream", "", "hello world"},
          {false, "junk-inside.bin", "application/octet-stream", "", "hello!"}}},
        {"missing_boundary.eml",
         "The closing delimiter never comes.",
         "",
         {{false, "data.csv", "text/csv", "", "a,b\r\n1,2\r\n"}}},
        {"duplicate_boundary.eml",
         "Inner plain text.",
         "<b>Inner html</b>",
         {{false, "after.zip", "application/zip", "", "PK"}}},
        {"part_without_headers.eml", "A part with no headers is plain text.", "<i>html</i>", {}},
        {"calendar.eml",
         "You are invited.",
         "",
         {{false, "invite.ics", "text/calendar", "METHOD:REQUEST", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR"},
          {false, "cancel.ics", "text/calendar", "METHOD:CANCEL", "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nEND:VCALENDAR"}}},
        // The unknown charset keeps its text (invalid bytes replaced); the
        // part in an unknown transfer encoding is skipped; the rest stays.
        {"undecodable_parts.eml",
         "Text in an unknown charset: caf\uFFFD",
         "",
         {{false, "kept.pdf", "application/pdf", "", "%PDF"}}},
    };
    return cases;
}

std::vector<Want> partsOf(const ParsedBody& b) {
    std::vector<Want> out;
    for (const auto& i : b.inlineImages) out.push_back({true, i.filename, i.contentType, i.contentID, i.data});
    for (const auto& f : b.attachments) out.push_back({false, f.filename, f.contentType, f.contentID, f.data});
    return out;
}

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
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->html, c.html);
        EXPECT_EQ(show(partsOf(*parsed)), show(c.parts));
    }
}

TEST(MimeBody, UndecodablePartsAreLoggedAndSkipped) {
    test::LogCapture log;
    auto parsed = parseEmailBodyWithMessage(fixture("undecodable_parts.eml"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(log.count("skipped a application/octet-stream part (unknown transfer encoding \"x-private\")"), 1u);
    EXPECT_EQ(log.count("unknown charset \"x-no-such-charset\""), 1u);
    EXPECT_EQ(log.count("using manual fallback"), 0u);
}

// Nesting of the given depth around one text part, each level with its own boundary.
std::string nested(int depth) {
    std::string s = "From: a@example.test\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < depth; ++i)
        s += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    s += "Content-Type: text/plain\r\n\r\nhello deep\r\n";
    for (int i = depth - 1; i >= 0; --i) s += "--b" + std::to_string(i) + "--\r\n";
    return s;
}

TEST(MimeBody, NestingBeyondTheLimitIsKeptWholeAsOneAttachment) {
    {
        auto shallow = parseEmailBodyWithMessage(nested(63));
        ASSERT_TRUE(shallow);
        EXPECT_EQ(shallow->text, "hello deep") << "63 levels are walked";
        EXPECT_TRUE(shallow->attachments.empty());
    }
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
        EXPECT_NE(opaque.data.find("hello deep"), std::string::npos);
    }
}

TEST(MimeBody, MessagesGMimeRefusesFallBackToTheirBodies) {
    struct Fallback {
        std::string name, raw, text, html;
    };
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
        EXPECT_FALSE(parseEmailBodyWithMessage(c.raw));
        ParsedBody b = parseEmailBody(c.raw);
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.html, c.html);
        EXPECT_TRUE(b.attachments.empty() && b.inlineImages.empty());
        EXPECT_EQ(log.count("[sync] parseEmailBody: MIME reader failed ("), 1u);
        EXPECT_EQ(log.count("using manual fallback"), 1u);
    }
}

TEST(MimeBody, FileNamesDecodeEncodedWordsInAnyCharset) {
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
    const std::vector<C> cases = {
        {"no Content-Type", "Subject: x\r\n\r\nbody\r\n", "", "", "skipping non-text part \"\" (6 bytes)"},
        {"multipart without boundary", "Content-Type: multipart/mixed\n\n  whole body  \n", "whole body", "", ""},
        {"calendar before plain", "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/calendar\n\n"
                                  "BEGIN:VCALENDAR\n--x\nContent-Type: text/plain\n\nplain\n--x--\n",
         "BEGIN:VCALENDAR\n", "", ""},
        {"two Content-Type lines are one value", "Content-Type: text/\nContent-Type: html\n\n<b>x</b>", "", "<b>x</b>", ""},
        {"boundary line with trailing spaces", "Content-Type: multipart/mixed; boundary=x\n\n--x  \nContent-Type: "
                                               "text/plain\n\nnot a part\n--x\nContent-Type: text/plain\n\nreal\n--x--\n",
         "real\n", "", ""},
        {"base64 and charset", "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ\n18XU\n",
         "Привет", "", ""},
        {"unknown charset stays, made valid", "Content-Type: text/plain; charset=x-none\n\ncaf\xe9", "caf\uFFFD", "", ""},
        {"deep nesting stops at the limit", nested(200), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ManualBody b = parseEmailBodyManual(c.raw);
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.html, c.html);
        if (!c.logged.empty()) {
            EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        }
    }
}

TEST(MimeFallback, Pieces) {
    EXPECT_EQ(manualHeader("Subject: a\r\n b\r\nsubject: c\r\nX: y", "SUBJECT"), "a bc");
    EXPECT_EQ(manualHeader(" Subject: a\nSubject : b", "Subject"), "") << "a continuation first; a name with a space";
    EXPECT_EQ(manualSplitMultipart("pre\n--b\none\r\n--b\ntwo\n--b--tail\nepilogue", "b"),
              (std::vector<std::string>{"one\r\n", "two\n"}));
    EXPECT_EQ(manualSplitMultipart("--b\nunclosed\n", "b"), std::vector<std::string>{"unclosed\n"});
    EXPECT_EQ(manualDecodeTransfer("aGVs\r\nbG8=", "Base64"), "hello");
    EXPECT_EQ(manualDecodeTransfer("aGVsbG8", "base64"), "aGVsbG8") << "strict: undecoded";
    EXPECT_EQ(manualDecodeTransfer("a=3Db=\r\nc =XY", " quoted-printable"), "a=bc =XY");
    EXPECT_EQ(manualDecodeTransfer("as is", "x-unknown"), "as is");
    auto split = manualSplitPart("A: 1\n\nbody\r\n\r\nmore");
    EXPECT_EQ(split.header, "A: 1\n\nbody");
    EXPECT_EQ(split.body, "more");
}

}  // namespace
}  // namespace quillmar::sync
