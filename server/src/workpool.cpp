/*
 * Runs submitted jobs on a fixed set of threads, which take them from one queue in order of
 * arrival. One mutex guards the queue, the running count and the stop flag. m_wake rouses workers
 * for a job or the stop, and m_idle tells drain() that a job has ended.
 */
#include "workpool.h"

#include "log.h"

#include <algorithm>
#include <exception>

namespace rv {

WorkPool::WorkPool(int threads, std::size_t queue) : m_limit(queue) {
    for (int i = 0; i < std::max(1, threads); ++i)
        m_threads.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

bool WorkPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stop || m_queue.size() >= m_limit)
            return false;
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void WorkPool::drain() {
    // Destroyed after the lock is gone: a job's captures may hold a connection.
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(m_mutex);
    dropped.swap(m_queue);
    // The wait releases the mutex so that workers can lower m_running; a job calling drain() would
    // wait for itself.
    m_idle.wait(lock, [&] { return m_running == 0; });
}

void WorkPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // Counted under the same lock as the pop, so drain() finds the job either queued or
            // running.
            ++m_running;
        }
        try {
            job();
        } catch (const std::exception& e) {
            log(Level::error, "job_failed", {{"error", e.what()}});
        } catch (...) {
            log(Level::error, "job_failed");
        }
        // Frees the captures before the count falls, so they are gone when drain() returns.
        job = nullptr;
        {
            std::lock_guard lock(m_mutex);
            --m_running;
        }
        m_idle.notify_all();
    }
}

} // namespace rv
