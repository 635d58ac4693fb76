/*
 * Spreads a batch of numbered jobs over helper threads and the calling thread. run() publishes the
 * batch under the mutex and wakes the helpers; everyone then claims indices in _drain(), releasing
 * the lock only while a job runs. The caller leaves once all pieces are claimed and none is
 * running.
 */
#include "host/encode_pool.h"

#include <algorithm>
#include <utility>

#include <pthread.h>

namespace capture {

EncodePool::EncodePool(int threads) {
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] {
            pthread_setname_np(pthread_self(), "vurn-encode");
            _work();
        });
}

EncodePool::~EncodePool() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_more.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

int EncodePool::default_threads() {
    // The stream thread encodes too; the rest of the computer keeps most of its cores.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // 4 cores give 1 helper and 8 give 3, the maximum; 2 cores, or an unknown count of 0, give
    // none.
    return std::clamp(cores / 2 - 1, 0, 3);
}

void EncodePool::run(std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n == 0)
        return;
    std::unique_lock lock(m_mutex);
    m_job = &job;
    m_count = n;
    m_next = 0;
    m_error = nullptr;
    if (n > 1)
        m_more.notify_all();
    _drain(lock);
    // Claimed is not finished: a helper may still be running the last piece, and it uses the
    // caller's job object.
    m_done.wait(lock, [this] { return m_next == m_count && m_running == 0; });
    m_job = nullptr;
    m_count = m_next = 0;
    if (std::exception_ptr error = std::exchange(m_error, nullptr))
        std::rethrow_exception(error);
}

void EncodePool::_drain(std::unique_lock<std::mutex>& lock) {
    while (m_job && m_next < m_count) {
        const std::size_t i = m_next++;
        const auto* job = m_job;
        ++m_running;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job)(i);
        } catch (...) {
            // Kept rather than thrown, so the remaining pieces still run and the count stays
            // right.
            error = std::current_exception();
        }
        lock.lock();
        --m_running;
        if (error && !m_error)
            m_error = error;
        if (m_next == m_count && m_running == 0)
            m_done.notify_all();
    }
}

void EncodePool::_work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_more.wait(lock, [this] { return m_stop || (m_job && m_next < m_count); });
        if (m_stop)
            return;
        _drain(lock);
    }
}

} // namespace capture
