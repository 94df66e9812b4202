/*
 * Builds the text frames an event stream carries and reads the number a client sends in its query.
 * encodeData turns a JSON value into the text that eventFrame places on its data line, and its
 * failures are logged here, not thrown to the producer.
 */
#include "sse/frames.h"

#include "platform/json.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quillmar::sse {

std::string eventFrame(std::string_view type, std::string_view dataJson) {
    std::string frame;
    // The fixed text takes 7 + 7 + 2 = 16 bytes, so the appends below never reallocate.
    frame.reserve(type.size() + dataJson.size() + 16);
    frame.append("event: ").append(type).append("\ndata: ").append(dataJson).append("\n\n");
    return frame;
}

std::string encodeData(const nlohmann::json& data) {
    try {
        return json::compact(data);
    } catch (const std::exception& e) {
        // Text that is not UTF-8 cannot be written; the event is not sent.
        log::line("[sse] event data not encodable: {}", e.what());
        return {};
    } catch (...) {
        log::line("[sse] event data not encodable");
        return {};
    }
}

int64_t parseLeadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    // The sign is consumed here because from_chars accepts no plus sign, nor a minus for an
    // unsigned value.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == i) return 0;
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, magnitude);
    (void)ptr;
    if (ec != std::errc{}) return 0;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        // The negative range reaches one further: "-9223372036854775808" has magnitude maxPositive
        // + 1, which has no positive int64_t to negate and is returned as INT64_MIN directly.
        if (magnitude > maxPositive + 1) return 0;
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return 0;
    return static_cast<int64_t>(magnitude);
}

}  // namespace quillmar::sse
