#pragma once
// A few threads for the slow password hashes, so that no sign-in holds a network thread while it
// waits for Argon2, and a bounded queue in front of them: each hash takes 64 MiB, so they are
// capped, and a queue that is full answers at once instead of growing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rv {

class HashPool {
public:
    HashPool(int threads, std::size_t queue);
    ~HashPool(); // drops the jobs that wait, finishes those that run
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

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
