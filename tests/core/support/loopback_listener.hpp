// A TCP listener on 127.0.0.1 at a port the system picks, for the tests' own peers. Creating one
// also makes the test process ignore SIGPIPE: a peer that writes to a client which has hung up
// must see the write fail, not end the test run.
#pragma once

#include <chrono>

namespace brisvane::testing {

class LoopbackListener {
public:
    /// Listens on 127.0.0.1:0; throws when the system refuses.
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    [[nodiscard]] int port() const { return m_port; }

    /// The next connection (close-on-exec), or -1 when none arrives within `deadline`. A peer
    /// accepts in short slices so that its owner's shutdown is noticed between them.
    [[nodiscard]] int accept(std::chrono::milliseconds deadline) const;

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace brisvane::testing
