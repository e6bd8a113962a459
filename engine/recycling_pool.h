// TRecyclingPool: hands out objects as shared pointers and takes each back for reuse once the
// last holder lets it go, on whichever thread that is, so that buffers a reader lends to other
// threads (the chunks and bands that cells are painted from) are made once and reused, not
// allocated and faulted in again. An object comes back as it was left: the taker overwrites it.
// The pool lives as long as the last object it gave.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zentrova {

template <typename T>
class TRecyclingPool : public std::enable_shared_from_this<TRecyclingPool<T>> {
  public:
    static std::shared_ptr<TRecyclingPool> Create() {
        return std::shared_ptr<TRecyclingPool>(new TRecyclingPool);
    }

    // An object nothing else holds, with what it last held. With a Limit, first waits until
    // fewer than Limit objects are out: their holders must let them go without the caller.
    std::shared_ptr<T> Take(std::size_t Limit = 0) {
        std::unique_ptr<T> Object;
        {
            std::unique_lock Lock(FLock);
            FReturned.wait(Lock, [&] { return Limit == 0 || FOut < Limit; });
            ++FOut;
            if (!FFree.empty()) {
                Object = std::move(FFree.back());
                FFree.pop_back();
            }
        }
        try {
            if (!Object)
                Object = std::make_unique<T>();
        } catch (...) {
            const std::lock_guard Guard(FLock);
            --FOut;
            throw;
        }
        return {Object.release(),
                [Pool = this->shared_from_this()](T* Given) { Pool->Give(Given); }};
    }

  private:
    TRecyclingPool() = default;

    void Give(T* Given) noexcept {
        std::unique_ptr<T> Owned(Given);
        {
            const std::lock_guard Guard(FLock);
            --FOut;
            try {
                FFree.push_back(std::move(Owned));
            } catch (...) {
                // No room to keep it: it is freed instead.
            }
        }
        FReturned.notify_all();
    }

    std::mutex FLock;
    std::condition_variable FReturned;
    std::size_t FOut = 0;
    std::vector<std::unique_ptr<T>> FFree;
};

} // namespace zentrova
