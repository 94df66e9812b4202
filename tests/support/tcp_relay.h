// A loopback TCP relay to a server port that a test can take down and bring
// back on the same port: the server going away and returning, as a client
// sees it, without stopping the server that other tests share.
#pragma once

#include <memory>

namespace quillmar::test {

class TcpRelay {
public:
    // Listens on a free port of 127.0.0.1 and relays to 127.0.0.1:targetPort.
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const;
    // Refuses new connections and cuts the relayed ones.
    void down();
    // Listens again on the same port.
    void up();
    // Accepts new connections but relays nothing until release(): a server
    // that is slow to answer.
    void hold();
    void release();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace quillmar::test
