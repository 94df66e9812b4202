#include "platform/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quillmar::log {
namespace {

std::mutex mu;  // guards file and the writes
std::FILE* file = nullptr;
// The tap has its own lock, so a slow tap never holds up the writes of other
// threads; setTap waits for a running tap call to end.
std::mutex tapMu;  // guards tap and tapContext
Tap tap = nullptr;
void* tapContext = nullptr;

std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

}  // namespace

void write(std::string_view message) {
    std::string text = stamp();
    text.append(message);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    {
        std::lock_guard lock(mu);
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (file) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fflush(file);
        }
    }
    std::lock_guard lock(tapMu);
    if (tap) tap(message, tapContext);
}

bool openFile(const std::string& path) {
    std::lock_guard lock(mu);
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    if (path.empty()) return true;
    file = std::fopen(path.c_str(), "a");
    return file != nullptr;
}

void setTap(Tap t, void* context) {
    std::lock_guard lock(tapMu);
    tap = t;
    tapContext = context;
}

}  // namespace quillmar::log
