/*
 * Guards the mail-server fields with a shared mutex and binds the password cipher to the record's
 * own key. Readers get copies, so they hold no lock while they use a server's settings.
 */
#include "config/config.h"

#include <mutex>

namespace quillmar::config {

Result<void> requireSessionSecret(const Config& c) {
    if (c.jwtSecret.empty()) return fail("no session secret: set JWT_SECRET or \"jwt_secret\" in setup.json");
    return {};
}

MailServer Config::imapServer() const {
    std::shared_lock lock(mailMu_);
    return {imapHost, imapPort, imapTLS};
}

MailServer Config::smtpServer() const {
    std::shared_lock lock(mailMu_);
    return {smtpHost, smtpPort, smtpTLS};
}

void Config::setMailServers(const MailServer& imap, const MailServer& smtp) {
    // One exclusive lock covers all six fields, so no reader pairs a new host with an old port.
    std::unique_lock lock(mailMu_);
    imapHost = imap.host;
    imapPort = imap.port;
    imapTLS = imap.tls;
    smtpHost = smtp.host;
    smtpPort = smtp.port;
    smtpTLS = smtp.tls;
}

Result<std::string> Config::encryptPassword(std::string_view password) const {
    // The qualifier reaches the free function; the bare name would find this member instead.
    return config::encryptPassword(encryptionKey, password);
}

Result<std::string> Config::decryptPassword(std::string_view stored) const {
    return config::decryptPassword(encryptionKey, stored);
}

}  // namespace quillmar::config
