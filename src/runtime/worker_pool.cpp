// The worker pool: one queue under a mutex, workers sleeping on a condition variable.
#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace brisvane {

WorkerPool::WorkerPool(std::size_t thread_count) : m_thread_limit(std::max<std::size_t>(1, thread_count))
{
    m_threads.reserve(m_thread_limit);
    m_threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool()
{
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    threads.clear();  // joins
}

void WorkerPool::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_waiting && m_threads.size() < m_thread_limit && !m_stopping) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (std::system_error const&) {
                // The workers already started run the job a little later.
            }
        }
    }
    m_wake.notify_one();
}

void WorkerPool::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            --m_waiting;
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace brisvane
