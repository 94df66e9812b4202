// The MIME corpus of tests/fixtures/mime: each case states the text body,
// the HTML body and the parts a message must yield.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::sync {

inline std::string fixture(const std::string& name) {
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

inline const std::string kPng = [] {
    const char hex[] =
        "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f00050002"
        "01ff5e2f6b0000000049454e44ae426082";
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}();

inline const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

inline const std::vector<Case>& corpus() {
    static const std::vector<Case> cases = {
        // A part marked as an attachment is a file, inside an alternative too.
        {"alternative.eml",
         "Plain café body.",
         "<p>HTML café body.</p>",
         {{false, "notes.txt", "text/plain", "", "A second text part, kept as the file it is marked as."}}},
        // The spacer the HTML never shows, and the image without a Content-ID, are files.
        {"related_cid.eml",
         "",
         "<p>Logo: <img src=\"cid:logo@example.test\"></p>",
         {{true, "logo.png", "image/png", "logo@example.test", kPng},
          {false, "", "image/jpeg", "", std::string("\xff\xd8\xff\xdb\x00\x43\x00", 7)},
          {false, "spacer.gif", "image/gif", "", std::string("GIF89a\x01\0\x01\0\0\0\0,", 14)}}},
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
         {{false, "invite.ics", "text/calendar", "METHOD:REQUEST",
           "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR"},
          {false, "cancel.ics", "text/calendar", "METHOD:CANCEL",
           "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nEND:VCALENDAR"}}},
        // The unknown charset keeps its text (invalid bytes replaced); the
        // part in an unknown transfer encoding is a file as it stands.
        {"undecodable_parts.eml",
         "Text in an unknown charset: caf\uFFFD",
         "",
         {{false, "weird.bin", "application/octet-stream", "", "secret"},
          {false, "kept.pdf", "application/pdf", "", "%PDF"}}},
        // A forwarded message without a file name is named from its subject.
        {"forwarded.eml",
         "Forwarding Carol's numbers below.",
         "",
         {{false, "Quarterly numbers_ Q1_Q2.eml", "message/rfc822", "",
           "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: Quarterly numbers: Q1/Q2\r\n"
           "Date: Tue, 05 Mar 2024 09:00:00 +0000\r\nMessage-ID: <numbers@example.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\nRevenue is up."}}},
        {"bounce.eml",
         "Your message could not be delivered to nobody@example.invalid.",
         "",
         {{false, "delivery-status.txt", "message/delivery-status", "",
           "Reporting-MTA: dns; mx.example.test\r\n\r\nFinal-Recipient: rfc822; nobody@example.invalid\r\n"
           "Action: failed\r\nStatus: 5.1.1"},
          {false, "Lunch on Friday_.eml", "message/rfc822", "",
           "From: Alice <alice@example.test>\r\nTo: nobody@example.invalid\r\nSubject: Lunch on Friday?\r\n"
           "Date: Wed, 06 Mar 2024 10:59:00 +0000\r\nMessage-ID: <lunch@example.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\nShall we meet at noon?"}}},
        // Digest entries without headers of their own are messages.
        {"digest.eml",
         "Today's topics: 1. Hello  2. Re: Hello",
         "",
         {{false, "Hello.eml", "message/rfc822", "",
           "From: Dan <dan@example.test>\r\nSubject: Hello\r\nDate: Wed, 06 Mar 2024 08:00:00 +0000\r\n\r\n"
           "First entry."},
          {false, "Re_ Hello.eml", "message/rfc822", "",
           "From: Eve <eve@example.test>\r\nSubject: Re: Hello\r\nDate: Wed, 06 Mar 2024 09:00:00 +0000\r\n\r\n"
           "Second entry."}}},
        // Attached text files stay files, whether the body slot is taken or not.
        {"attached-text-files.eml",
         "Three files attached.",
         "",
         {{false, "totals.csv", "text/csv", "", "region,total\r\nnorth,12"},
          {false, "notes.txt", "text/plain", "", "Notes, not the body."},
          {false, "page.html", "text/html", "", "<h1>An attached page</h1>"}}},
        // Two parts with the same bytes are two files, each under its own name and type.
        {"identical-parts.eml",
         "The signed copy and the draft are the same bytes.",
         "",
         {{false, "contract-signed.pdf", "application/pdf", "", kPdf},
          {false, "contract-draft.pdf", "application/octet-stream", "", kPdf}}},
        {"attached-text-only.eml", "", "", {{false, "readme.txt", "text/plain", "", "Read me, I am a file."}}},
        // Parts without a disposition that are not the body are files too.
        {"undisposed-parts.eml",
         "The body.",
         "",
         {{false, "", "application/pdf", "", kPdf},
          {false, "", "image/png", "", kPng},
          {false, "", "text/plain", "", "A second text part."}}},
        // One image under two Content-IDs: both references resolve.
        {"two-cids-one-image.eml",
         "",
         "<p><img src=\"cid:dot-a@example.test\"> and <img src=\"cid:dot-b%40example.test\"></p>",
         {{true, "dot.png", "image/png", "dot-a@example.test", kPng},
          {true, "dot.png", "image/png", "dot-b@example.test", kPng}}},
        {"shared-attachment-1.eml", "See the attachment.", "", {{false, "agenda.pdf", "application/pdf", "", kPdf}}},
        {"shared-attachment-2.eml",
         "See the attachment.",
         "",
         {{false, "minutes-draft.pdf", "application/octet-stream", "", kPdf}}},
        // A Content-Type without a subtype is plain ASCII text.
        {"invalid-content-type.eml", "The type has no subtype, yet the text is there.\r\n", "", {}},
        {"null-sender.eml", "Delivery to the following recipient failed permanently.\r\n", "", {}},
        {"quoted-local-part.eml", "Quotes are part of the address.\r\n", "", {}},
    };
    return cases;
}

// Nesting of the given depth around one text part, each level with its own boundary.
inline std::string nested(int depth) {
    std::string s = "From: a@example.test\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < depth; ++i)
        s += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    s += "Content-Type: text/plain\r\n\r\nhello deep\r\n";
    for (int i = depth - 1; i >= 0; --i) s += "--b" + std::to_string(i) + "--\r\n";
    return s;
}

}  // namespace quillmar::sync
