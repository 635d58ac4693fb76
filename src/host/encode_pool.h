#pragma once
// A few threads that encode the pieces of one grab side by side. The caller hands over a batch
// and takes part in it itself; the batch returns when every piece is done.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace capture {

class EncodePool {
public:
    // `threads` helpers besides the caller; 0 runs every batch on the caller alone.
    explicit EncodePool(int threads);
    ~EncodePool();
    EncodePool(const EncodePool&) = delete;
    EncodePool& operator=(const EncodePool&) = delete;

    // Calls job(i) once for every i in [0, n), on the helpers and the calling thread, and
    // returns when all calls returned. The first exception a call threw is thrown again here
    // (the other calls still run). One batch at a time: call it from one thread only.
    void run(std::size_t n, const std::function<void(std::size_t)>& job);

    // The helpers a stream's grabber starts: a few, fewer on a small computer.
    static int default_threads();

private:
    void _work();
    // Takes and runs the batch's pieces until none is left; the lock is held on entry and exit.
    void _drain(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_more; // a batch came, or the pool ends
    std::condition_variable m_done; // the last piece of a batch finished
    const std::function<void(std::size_t)>* m_job = nullptr;
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::size_t m_running = 0;
    std::exception_ptr m_error;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace capture
