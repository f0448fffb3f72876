// A small DLL for the loader tests: counts its process attach and detach calls in a named
// semaphore-free way, through exported counters the test reads with GetProcAddress.
#include <windows.h>
#include <new>

namespace {
LONG g_attached = 0;
LONG g_detached = 0;
} // namespace

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        ++g_attached;
    } else if (reason == DLL_PROCESS_DETACH) {
        ++g_detached;
        // A detach is visible after unload through the event the test created.
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"k32testlib-detached");
        if (event != nullptr) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) LONG WINAPI TestLibraryAttachCount()
{
    return g_attached;
}

// One C++ allocation of the library's own; FALSE when it failed.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI TestLibraryAllocates()
{
    int *block = new (std::nothrow) int[4];
    const BOOL made = block != nullptr;
    delete[] block;
    return made;
}

namespace {
LRESULT CALLBACK TestLibraryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}
} // namespace

// Registers a window class whose procedure lies in this library, and leaves it registered.
extern "C" __attribute__((visibility("default"))) ATOM WINAPI TestLibraryRegisterClass(HINSTANCE instance)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = TestLibraryWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"K32TestLibraryClass";
    return RegisterClassW(&windowClass);
}
