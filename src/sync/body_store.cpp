/*
 * Writes a parsed message to the database in one transaction: inline images, then files, the
 * attachment flag, the raw headers if given, and finally the bodies. The steps share one rule: a
 * returned error ends the transaction, so a message is stored whole or stays unfetched and can be
 * fetched again. Attachment data is moved out of the caller's ParsedBody on the way, while its
 * text and html stay in place for the caller to use afterwards. Failures are logged here and show
 * up in the outcome only as `stored` being false.
 */
#include "sync/body_store.h"

#include "db/attachments.h"
#include "db/handle.h"
#include "db/message_record.h"
#include "platform/log.h"

namespace quillmar::sync {

BodyStoreOutcome storeFetchedBody(std::string_view email, int64_t messageID, ParsedBody& body,
                                  const std::optional<std::string_view>& rawHeaders, std::string_view logPrefix) {
    BodyStoreOutcome outcome;
    // Counted before anything can fail, so these are the parts found in the message, even when
    // nothing gets stored.
    outcome.inlineImages = body.inlineImages.size();
    outcome.files = body.attachments.size();
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[sync] {}: {}message {} not stored: {}", email, logPrefix, messageID, pool.error().message);
        return outcome;
    }

    auto result = sql::withTx(**pool, [&](sql::Tx& tx) -> Result<void> {
        // A duplicate within the message loses that one part; anything else loses the transaction.
        auto insert = [&](const char* kind, const std::string& key, const std::string& filename,
                          const std::string& contentType, const std::string& contentID,
                          std::string&& data) -> Result<void> {
            auto r = db::insertAttachment(tx, email, messageID, filename, contentType, contentID, std::move(data));
            if (r) return {};
            log::line("[sync] {}: {}InsertAttachment({}, {}={}) error: {}", email, logPrefix, messageID, kind, key,
                      r.error().message);
            // Reporting success here lets the loop go on with the next part. With three images of
            // which the second is a duplicate, the first and third are still inserted.
            if (r.error().is(ErrorKind::DuplicateKey)) return {};
            return std::unexpected(r.error());
        };

        if (!body.inlineImages.empty()) {
            auto already = db::hasInlineAttachments(tx, email, messageID);
            // Images stored by an earlier fetch are not inserted again. A failed lookup counts as
            // none stored, and the inserts then go ahead.
            if (!already.value_or(false)) {
                for (auto& img : body.inlineImages)
                    if (auto r = insert("cid", img.contentID, img.filename, img.contentType, img.contentID,
                                        std::move(img.data));
                        !r)
                        return r;
                log::line("[sync] {}: {}stored {} inline images for message {}", email, logPrefix,
                          body.inlineImages.size(), messageID);
            }
        }
        if (!body.attachments.empty()) {
            auto already = db::hasFileAttachments(tx, email, messageID);
            if (!already.value_or(false)) {
                for (auto& file : body.attachments)
                    if (auto r = insert("file", file.filename, file.filename, file.contentType, file.contentID,
                                        std::move(file.data));
                        !r)
                        return r;
                log::line("[sync] {}: {}stored {} file attachments for message {}", email, logPrefix,
                          body.attachments.size(), messageID);
            }
        }
        // This depends on what the message contains, not on what was inserted just now, so the
        // flag is also set when the parts were already there.
        if (!body.inlineImages.empty() || !body.attachments.empty()) {
            if (auto r = db::setHasAttachments(tx, email, messageID, true); !r) {
                log::line("[sync] {}: {}SetHasAttachments({}) error: {}", email, logPrefix, messageID,
                          r.error().message);
                return r;
            }
        }
        // Without a value the column is not touched; an empty block that is present would still be
        // written.
        if (rawHeaders) {
            if (auto r = db::setRawHeaders(tx, email, messageID, *rawHeaders); !r) {
                log::line("[sync] {}: {}SetRawHeaders({}) error: {}", email, logPrefix, messageID, r.error().message);
                return r;
            }
        }
        // Last, so that the fetched mark is only ever written with everything else.
        if (auto r = db::setMessageBody(tx, email, messageID, body.text, body.html); !r) {
            log::line("[sync] {}: {}SetMessageBody({}) error: {}", email, logPrefix, messageID, r.error().message);
            return r;
        }
        return {};
    });
    if (!result) {
        log::line("[sync] {}: {}message {} not stored, left unfetched: {}", email, logPrefix, messageID,
                  result.error().message);
        return outcome;
    }
    // Reached only when withTx reported success, so true means that the bodies were written too.
    outcome.stored = true;
    return outcome;
}

}  // namespace quillmar::sync
