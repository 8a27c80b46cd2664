// The admin listener: plain HTTP for a loopback or private address, never one of the public ports. Serves
// /healthz (the process serves), /readyz (it should get traffic) and /metrics (Prometheus text format).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace practice {

/// Empty when the instance can take traffic; else why not (the store unreachable, a newer schema).
using ReadinessProbe = std::function<std::expected<void, std::string>()>;

class AdminServer {
public:
    /// Binds `address`:`port` (0 picks a free port) and serves on a thread of its own until destroyed.
    static std::expected<std::unique_ptr<AdminServer>, std::string> start(std::string const& address, int port,
                                                                          ReadinessProbe ready);
    ~AdminServer();
    AdminServer(AdminServer const&) = delete;
    AdminServer& operator=(AdminServer const&) = delete;

    [[nodiscard]] int port() const;

    struct Impl;

private:
    explicit AdminServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace practice
