// The observer of event signals and spin lock releases (see platform/sync_observer.h).
#include <platform/sync_observer.h>
#include <atomic>
#include <memory>
#include <mutex>
#include "kernel_internal.h"

namespace platform {
namespace {

// Holds the one installed observer; `set` mirrors whether `observer` is non-null, so
// `sync_observe` can skip the mutex with a relaxed load when none is installed.
struct observer_state {
    std::mutex lock;
    std::shared_ptr<sync_observer> observer;
    std::atomic<bool> set{false};
};

observer_state &state()
{
    // The object is never deleted, so it stays valid even for calls made after static destructors
    // have run.
    static auto *s = new observer_state();
    return *s;
}

} // namespace

void set_sync_observer(sync_observer observer)
{
    observer_state &s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.observer = observer ? std::make_shared<sync_observer>(std::move(observer)) : nullptr;
    s.set = s.observer != nullptr;
}

void sync_observe(const void *object)
{
    observer_state &s = state();
    if (!s.set.load(std::memory_order_relaxed)) {
        return;
    }
    // The copy keeps the observer alive while it runs outside the lock, even if
    // `set_sync_observer` replaces it meanwhile.
    std::shared_ptr<sync_observer> observer;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        observer = s.observer;
    }
    if (observer != nullptr) {
        (*observer)(object);
    }
}

} // namespace platform
