// The worker pool: one queue under a mutex, workers sleeping on a condition variable.
#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace brisvane {

WorkerPool::WorkerPool(std::size_t thread_count) : m_thread_limit(thread_count)
{
    if (m_thread_limit == 0) return;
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
    while (auto job = next_job(nullptr))
        job();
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
        if (m_idle.interrupt) m_idle.interrupt();
    }
    m_wake.notify_one();
}

void WorkerPool::serve_until(std::move_only_function<bool()> done)
{
    while (auto job = next_job(&done))
        job();
}

void WorkerPool::wake_servers()
{
    {
        std::lock_guard lock(m_mutex);  // a server is either before its check or asleep
        if (m_idle.interrupt) m_idle.interrupt();
    }
    m_wake.notify_all();
}

bool WorkerPool::set_idle_work(IdleWork work)
{
    std::lock_guard lock(m_mutex);
    if (m_thread_limit > 0) return false;
    m_idle = std::move(work);
    return true;
}

void WorkerPool::end_idle_work()
{
    std::lock_guard lock(m_mutex);
    m_idle = {};
}

void WorkerPool::work()
{
    while (auto job = next_job(nullptr))
        job();
}

WorkerPool::Job WorkerPool::next_job(std::move_only_function<bool()>* done)
{
    std::unique_lock lock(m_mutex);
    auto finished = [&] { return done && (*done)(); };
    ++m_waiting;
    while (!m_stopping && m_jobs.empty() && !finished()) {
        if (done && m_idle.round) {
            // Only the thread that serves the pool runs the round, and nothing ends it meanwhile.
            lock.unlock();
            m_idle.round();
            lock.lock();
        } else {
            m_wake.wait(lock);
        }
    }
    --m_waiting;
    if (m_jobs.empty() || finished()) return {};
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

}  // namespace brisvane
