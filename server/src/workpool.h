#pragma once
// A few threads for work that would hold a network thread while it waits (the slow password
// hashes, the database's round trips), and a bounded queue in front of them: a queue that is full
// refuses at once instead of growing. Each hash takes 64 MiB, so those threads are few.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rv {

class WorkPool {
public:
    WorkPool(int threads, std::size_t queue);
    ~WorkPool(); // drops the jobs that wait, finishes those that run
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // False when `queue` jobs already wait: the job is not taken.
    bool submit(std::function<void()> job);
    // Drops the jobs that wait (destroyed without running) and waits for those that run.
    void drain();

private:
    void work();

    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    int m_running = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace rv
