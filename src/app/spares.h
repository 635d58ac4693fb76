#pragma once
// Costly objects (codec handles) kept for reuse by whichever thread needs one next: a thread takes
// one for a piece of work and hands it back at the end. They are not thread_local: with the
// Windows toolchain's emulated thread-local storage, a thread_local object's destructor runs after
// the thread's storage has been freed, and then frees whatever the heap has put there. Spare
// objects go with their pool; a pool outlives the threads that use it (a static one, say).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace spares {

template <class T> class Pool {
public:
    // One object, for the holder alone, until the lease goes.
    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<T> object) : m_pool(&pool), m_object(std::move(object)) {}
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (m_object)
                m_pool->_give_back(std::move(m_object));
        }
        T& operator*() const { return *m_object; }
        T* operator->() const { return m_object.get(); }

    private:
        Pool* m_pool;
        std::unique_ptr<T> m_object;
    };

    // A spare one when there is one, else a new one.
    Lease take() {
        std::unique_ptr<T> object;
        {
            std::lock_guard guard(m_lock);
            if (!m_spare.empty()) {
                object = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        if (!object)
            object = std::make_unique<T>();
        return Lease(*this, std::move(object));
    }

    // How many wait for reuse.
    std::size_t spare() const {
        std::lock_guard guard(m_lock);
        return m_spare.size();
    }

private:
    void _give_back(std::unique_ptr<T> object) {
        std::lock_guard guard(m_lock);
        m_spare.push_back(std::move(object));
    }

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<T>> m_spare;
};

} // namespace spares
