// Host name look-up with a time limit: getaddrinfo alone may wait on a silent
// resolver for minutes, pinning the thread that asked.
#pragma once

#include "platform/result.h"

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

namespace quillmar::net {

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The stream addresses of host:port, or an error: the resolver's own text, or
// "name look-up timed out" when no answer came before the deadline
// (ErrorKind::Timeout). A look-up that times out finishes on its own thread.
Result<AddrInfoList> resolveStream(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);

}  // namespace quillmar::net
