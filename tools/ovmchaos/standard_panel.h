// The standard stack's control-panel program, which the package does not ship: a stand-in that
// does to the standard ASIO driver what such a program does. It runs as a process of its own
// with a top-level window under the title the driver looks for, takes the driver's three
// registered messages (new rate, stream state, reset request) as they come, writes the settings
// key the driver shares with it and signals the driver's settings-changed event.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

namespace platform {
struct process;
struct thread;
} // namespace platform

namespace ovmchaos {

enum class standard_setting { buffer_frames, rate, device };

// What the program heard from the driver since it started.
struct standard_panel_heard {
    uint32_t rate_messages = 0;
    uint32_t state_messages = 0;
    uint32_t reset_messages = 0;
    WPARAM last_rate = 0;
    WPARAM last_state = 0;
};

class standard_panel {
public:
    // Starts the program and waits for its window; running() tells whether it came up.
    standard_panel();
    // Closes the window and waits for the program to end (ended() tells whether it did).
    ~standard_panel();
    standard_panel(const standard_panel &) = delete;
    standard_panel &operator=(const standard_panel &) = delete;

    bool running() const { return m_window != nullptr; }
    // Whether a driver object is loaded (its notification thread keeps the presence event set).
    static bool driver_present();
    // Writes one setting and signals the driver. device: value picks one of the standard
    // devices present (*chosen is its device key, empty when none is there). False when the
    // key could not be written.
    bool write(standard_setting what, uint32_t value, std::wstring *chosen);
    standard_panel_heard heard() const;
    // Waits up to timeout_ms for a reset-request message beyond count.
    bool wait_reset(uint32_t count, uint32_t timeout_ms) const;
    // Closes the window; true when the program ended within the bound.
    bool close();

private:
    void run();
    platform::process *m_process = nullptr;
    platform::thread *m_thread = nullptr;
    HANDLE m_ready = nullptr;
    HWND volatile m_window = nullptr;
    bool m_closed = false;
};

} // namespace ovmchaos
