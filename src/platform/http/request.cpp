/*
 * Gives access to a request's body and parsed form wherever the bytes are, in memory or in a file,
 * and ties temporary files to the request's lifetime. It also decides whether the peer address is
 * a loopback one.
 */
#include "platform/http/request.h"

#include "platform/fileutil.h"

#include <boost/asio/ip/address.hpp>

#include <mutex>

namespace quillmar::http {

struct Request::TempFiles {
    std::mutex mu;
    std::vector<std::filesystem::path> files;
    ~TempFiles() {
        for (const auto& f : files) {
            // The error_code overload keeps a failed removal from throwing out of the destructor;
            // the remaining files are still tried.
            std::error_code ec;
            std::filesystem::remove(f, ec);
        }
    }
};

// const because Request::form, itself const, registers spill files through it.
void Request::ownTempFile(std::filesystem::path file) const {
    if (!tempFiles_) tempFiles_ = std::make_shared<TempFiles>();
    std::lock_guard lock(tempFiles_->mu);
    tempFiles_->files.push_back(std::move(file));
}

Result<std::string> Request::bodyText() const {
    if (bodyFile.empty()) return body;
    auto text = readFile(bodyFile.string());
    if (!text) return failWith("read request body: ", text.error());
    return text;
}

bool Request::fromLoopback() const {
    std::string_view a = remoteAddress;
    // Strips brackets and then the zone, so "[::1%lo]" is parsed as "::1".
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    if (auto pct = a.find('%'); pct != std::string_view::npos) a = a.substr(0, pct);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(a), ec);
    if (ec) return false;
    if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
    auto v6 = addr.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
    return false;
}

// A spilled file can be read only while the request's TempFiles still exists, as its destructor
// deletes the file.
Result<std::string> FormFile::read() const {
    if (spillPath.empty()) return data;
    auto text = readFile(spillPath.string());
    if (!text) return failWith("read form file: ", text.error());
    return text;
}

std::string Form::value(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return v;
    return {};
}

bool Form::has(std::string_view name) const {
    for (const auto& kv : values)
        if (kv.first == name) return true;
    return false;
}

// The pointer refers into files, so it is valid only while the Form lives and that list is
// unchanged.
const FormFile* Form::file(std::string_view name) const {
    for (const auto& f : files)
        if (f.field == name) return &f;
    return nullptr;
}

}  // namespace quillmar::http
