// What a command body runs with: the service context, the worker pool and the shared renewals.
#pragma once

#include "auth/startup.hpp"
#include "runtime/worker_pool.hpp"
#include "services/service_context.hpp"

namespace brisvane {

struct CommandContext {
    CommandContext(ServiceContext service_context, WorkerPool& worker_pool)
            : services(std::move(service_context)), pool(worker_pool)
    {
    }

    ServiceContext services;
    WorkerPool& pool;
    auth::RenewalBoard renewals;
};

}  // namespace brisvane
