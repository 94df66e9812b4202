/*
 * Keeps one token in memory and mirrors it to a JSON file: the constructor loads it, set() and
 * clear() change both under one lock, and token() hands out a copy.
 */
#include "desktopproxy/session.h"

#include "platform/fileutil.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quillmar::desktopproxy {

Session::Session(const std::string& dataDir) : path_(dataDir + "/session.json") {
    auto text = readFile(path_);
    if (!text) return;
    // Parsing without exceptions yields a discarded value for bad JSON, which is no object and so
    // leaves the token empty.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("token") && doc["token"].is_string()) tok_ = doc["token"].get<std::string>();
}

std::string Session::token() const {
    std::lock_guard lock(mu_);
    return tok_;
}

void Session::set(const std::string& token) {
    std::lock_guard lock(mu_);
    if (token == tok_) return;
    tok_ = token;
    // A failed write leaves the in-memory token in force for this run.
    (void)writeFileAtomic(path_, nlohmann::json{{"token", tok_}}.dump(), 0600);
}

void Session::clear() {
    std::lock_guard lock(mu_);
    tok_.clear();
    std::remove(path_.c_str());
}

}  // namespace quillmar::desktopproxy
