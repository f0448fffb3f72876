// A test's look at the moments a thread signals an event or releases a spin lock: the observer
// runs on that thread right after the event is set or the lock word cleared (the thread's IRQL
// already lowered), and may hold the thread there, so that a race that needs the thread to be
// slow at that point happens every time. One observer at a time; none by default.
#pragma once
#include <functional>

namespace platform {

using sync_observer = std::function<void(const void *object)>;

// Installs observer (an empty one removes it). Calls already running finish with the old one.
void set_sync_observer(sync_observer observer);

} // namespace platform
