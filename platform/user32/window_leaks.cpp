// What the window manager can tell a leak check: the windows and classes of a process, and the
// classes and windows that a module left behind as it was unloaded. A class whose procedure is
// the stand-in's own (the control classes) is the system's and never counts.
#include "window_manager.h"
#include <platform/machine_state.h>
#include <platform/window_station.h>
#include <dlfcn.h>

namespace platform::user32 {
namespace {

std::mutex g_left_lock;
std::vector<std::wstring> g_left; // guarded by g_left_lock

const void *image_of(const void *address)
{
    Dl_info info{};
    return address != nullptr && dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

bool system_class(const window_class &c)
{
    return image_of(reinterpret_cast<const void *>(c.info.lpfnWndProc)) ==
           image_of(reinterpret_cast<const void *>(&DefWindowProcW));
}

std::wstring class_text(const window_class &c)
{
    return c.name.empty() ? L"#" + std::to_wstring(c.atom) : c.name;
}

void reset()
{
    std::lock_guard<std::mutex> guard(g_left_lock);
    g_left.clear();
}

const machine_hooks g_hooks("user32 leak check", reset, nullptr);

} // namespace
} // namespace platform::user32

namespace platform {

using namespace user32;

ULONG window_count(process *p)
{
    window_manager &m = manager();
    std::lock_guard<std::mutex> guard(m.lock);
    ULONG count = 0;
    for (const auto &entry : m.windows) {
        count += p == nullptr || entry.second->queue->owner_process == p ? 1 : 0;
    }
    return count;
}

ULONG window_class_count(process *p)
{
    window_manager &m = manager();
    std::lock_guard<std::mutex> guard(m.lock);
    ULONG count = 0;
    for (const auto &c : m.classes) {
        count += (p == nullptr || c->owner == p) && !system_class(*c) ? 1 : 0;
    }
    return count;
}

void windows_check_unload(const void *image_base, const std::wstring &module_name)
{
    std::vector<std::wstring> found;
    {
        window_manager &m = manager();
        std::lock_guard<std::mutex> guard(m.lock);
        for (const auto &c : m.classes) {
            if (image_of(reinterpret_cast<const void *>(c->info.lpfnWndProc)) == image_base) {
                found.push_back(module_name + L" left window class \"" + class_text(*c) + L"\" registered");
            }
        }
        for (const auto &entry : m.windows) {
            const window &w = *entry.second;
            if (!w.destroying && image_of(reinterpret_cast<const void *>(w.proc)) == image_base) {
                found.push_back(module_name + L" left a window of class \"" +
                                (w.cls != nullptr ? class_text(*w.cls) : std::wstring()) + L"\"");
            }
        }
    }
    std::lock_guard<std::mutex> guard(g_left_lock);
    g_left.insert(g_left.end(), found.begin(), found.end());
}

std::vector<std::wstring> windows_left_at_unload()
{
    std::lock_guard<std::mutex> guard(g_left_lock);
    return g_left;
}

} // namespace platform
