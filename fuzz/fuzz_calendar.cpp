// A calendar part from any sender: the invitation reader, then the reply we
// would mail back for the event it read.
#include "fuzz_check.h"

#include "ics/reader.h"
#include "ics/reply.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    (void)ics::parseCalendar(text, "REQUEST");
    auto event = ics::parseCalendar(text, "");
    if (!event) return 0;
    const auto now = std::chrono::sys_seconds{std::chrono::seconds{1'800'000'000}};
    auto reply = ics::buildReply(*event, "attendee@example.test", "ACCEPTED", now);
    if (!reply) return 0;
    // What we send must read back as a reply to the same event.
    auto back = ics::parseCalendar(*reply, "");
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->method == "REPLY");
    FUZZ_CHECK(back->sequence == event->sequence);
    FUZZ_CHECK(back->attendees.size() == 1 && back->attendees[0].email == "attendee@example.test");
    return 0;
}
