// The stream tests' machine, looped-back endpoints, host callbacks and driver objects.
#include "StreamFixture.h"
#include "Notifications.h"
#include <platform/window_station.h>
#include <chrono>
#include <cstring>
#include <thread>

namespace stream_test {
namespace {

// Allocated in SetUp and freed in TearDown; host() dereferences it without a check, so the
// callbacks may only run between the two.
host_record *g_host = nullptr;

// Counts every message; only the reset request is answered with 1, every other selector with 0.
int32_t OnMessage(int32_t selector, int32_t, void *, double *)
{
    host().messages++;
    if (selector == kAsioResetRequest) {
        host().resets++;
        return 1;
    }
    return 0;
}

void OnSwitch(int32_t, ASIOBool) {}
void OnRate(ASIOSampleRate) {}
ASIOTime *OnSwitchTime(ASIOTime *, int32_t, ASIOBool)
{
    return nullptr;
}

// The first 64 rendered periods are kept for inspection; the capture queue holds at most 256, and
// later periods are dropped.
const size_t RenderedKept = 64;
const size_t PendingKept = 256;

// Plays rendered periods back as captured ones through a loop_state shared by every stream the
// same backend opens, guarded by its lock.
class loop_stream : public platform::audio_endpoint_stream {
public:
    loop_stream(std::shared_ptr<loop_state> loop, USHORT blockAlign) : m_loop(std::move(loop)), m_blockAlign(blockAlign)
    {
    }
    void render(const BYTE *data, UINT32 frames) override
    {
        // The period is copied before the lock is taken; 512 frames with a block align of 4 give
        // 2048 bytes.
        std::vector<BYTE> period(data, data + (size_t)frames * m_blockAlign);
        std::lock_guard<std::mutex> guard(m_loop->lock);
        if (m_loop->rendered.size() < RenderedKept) {
            m_loop->rendered.push_back(period);
        }
        if (m_loop->pending.size() < PendingKept) {
            m_loop->pending.push_back(std::move(period));
        }
    }
    bool capture(BYTE *data, UINT32 frames) override
    {
        const size_t bytes = (size_t)frames * m_blockAlign;
        std::lock_guard<std::mutex> guard(m_loop->lock);
        // Periods of another size, such as those queued before a buffer-size change, are dropped
        // until one fits the request.
        while (!m_loop->pending.empty() && m_loop->pending.front().size() != bytes) {
            m_loop->pending.pop_front();
        }
        // flowing latches once two periods are queued and then stays set, so capture starts one
        // period behind render.
        m_loop->flowing = m_loop->flowing || m_loop->pending.size() >= 2;
        if (!m_loop->flowing || m_loop->pending.empty()) {
            // Until then, or when the queue runs dry, capture returns silence and false.
            memset(data, 0, bytes);
            return false;
        }
        memcpy(data, m_loop->pending.front().data(), bytes);
        m_loop->pending.pop_front();
        return true;
    }

private:
    std::shared_ptr<loop_state> m_loop;
    USHORT m_blockAlign;
};

class loop_backend : public platform::audio_endpoint_backend {
public:
    explicit loop_backend(std::shared_ptr<loop_state> loop) : m_loop(std::move(loop)) {}
    // The buffer argument is ignored; each stream gets the shared loop and the format's block
    // align.
    std::unique_ptr<platform::audio_endpoint_stream> open(const platform::audio_pcm_format &format, UINT32) override
    {
        return std::make_unique<loop_stream>(m_loop, format.block_align());
    }

private:
    std::shared_ptr<loop_state> m_loop;
};

platform::audio_endpoint_desc Endpoint(platform::audio_flow flow, const GUID &guid, ULONG alignmentBytes,
                                       const std::wstring &instancePath, std::shared_ptr<loop_state> loop)
{
    platform::audio_endpoint_desc desc;
    desc.flow = flow;
    desc.guid = guid;
    desc.friendly_name = flow == platform::audio_flow::render ? L"Speakers (Loop)" : L"Line (Loop)";
    desc.interface_name = L"Loop";
    desc.description = flow == platform::audio_flow::render ? L"Speakers" : L"Line";
    // Render and capture of one device share its instance path, which follows a common prefix.
    desc.device_path = L"{1}." + instancePath;
    // Both formats differ only in rate, 44100 and 48000.
    desc.formats = {{44100, 2, 16, 16}, {48000, 2, 16, 16}};
    desc.alignment_bytes = alignmentBytes;
    desc.backend = std::make_shared<loop_backend>(std::move(loop));
    return desc;
}

} // namespace

host_record &host()
{
    return *g_host;
}

ASIOCallbacks host_callbacks()
{
    return ASIOCallbacks{OnSwitch, OnRate, OnMessage, OnSwitchTime};
}

// Checks the condition before the deadline, so a condition already true returns true even with a
// zero timeout; otherwise it polls every 2 ms.
bool wait_until(const std::function<bool()> &condition, DWORD timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void StreamTest::SetUp()
{
    // The host record exists before anything can call the callbacks that count into it.
    g_host = new host_record();
    m_machine = std::make_unique<sim::machine>();
    // What the driver module's entry point does when it loads.
    OvRegisterMessages();
    // The streams of these tests trace through the provider a driver object starts; one is
    // started here for the streams made without one.
    TraceStart(&OVMLSASO_TRACE_GUID);
    // m_tracing and m_com record what TearDown must undo, so a failing ASSERT that ends SetUp
    // early skips only the steps that never ran.
    m_tracing = true;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    m_com = true;
    m_loop = std::make_shared<loop_state>();
    m_callbacks = host_callbacks();
}

void StreamTest::TearDown()
{
    for (OVASIO *driver : m_drivers) {
        // The callback pointer is cleared before the release, so nothing the release runs can
        // reach the test's callbacks through the driver.
        driver->m_callbacks = nullptr;
        static_cast<INonDelegatingUnknown *>(driver)->InnerRelease();
    }
    m_drivers.clear();
    if (m_com) {
        CoUninitialize();
    }
    if (m_tracing) {
        TraceStop();
    }
    m_machine.reset();
    // The host record is freed last, after the drivers and the machine are gone.
    delete g_host;
    g_host = nullptr;
}

void StreamTest::addEndpoints(ULONG alignmentBytes)
{
    addDevice(L"USB\\VID_0000&PID_0000\\LOOP", 1, alignmentBytes);
}

void StreamTest::addDevice(const std::wstring &instancePath, BYTE number, ULONG alignmentBytes)
{
    // The device number and the last byte keep the GUIDs distinct per device and between render
    // and capture.
    const GUID renderGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, number, 0x01}};
    const GUID captureGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, number, 0x02}};
    m_renderId = platform::audio_endpoint_add(
        Endpoint(platform::audio_flow::render, renderGuid, alignmentBytes, instancePath, m_loop));
    m_captureId = platform::audio_endpoint_add(
        Endpoint(platform::audio_flow::capture, captureGuid, alignmentBytes, instancePath, m_loop));
    ASSERT_FALSE(m_renderId.empty());
    ASSERT_FALSE(m_captureId.empty());
}

OVASIO *StreamTest::createDriver(bool withCallbacks)
{
    HRESULT hr = S_OK;
    INonDelegatingUnknown *unknown = OVASIO::CreateInstance(nullptr, &hr);
    EXPECT_NE(unknown, nullptr);
    if (unknown == nullptr) {
        return nullptr;
    }
    // This reference is the one InnerRelease gives back in TearDown.
    unknown->InnerAddRef();
    OVASIO *driver = static_cast<OVASIO *>(unknown);
    driver->m_bufferFrames = 512;
    driver->m_sampleRate = 44100;
    driver->m_callbacks = withCallbacks ? &m_callbacks : nullptr;
    // What init would create for the streams' health checks and the lost-session reports: the
    // stop event and the message window; the destruction ends and closes them.
    driver->m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    driver->m_windowReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    driver->m_messageThread = CreateThread(nullptr, 0, OVASIO::messageThread, driver, 0, nullptr);
    // Recorded before the waits, so TearDown releases the driver even if the window never comes
    // up.
    m_drivers.push_back(driver);
    EXPECT_NE(driver->m_messageThread, nullptr);
    // Waits up to 10 s for the message thread to signal that its window exists.
    EXPECT_EQ(WaitForSingleObject(driver->m_windowReady, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_NE(driver->m_window, nullptr);
    return driver;
}

void StreamTest::drainMessages(OVASIO *driver)
{
    // The drop-out box goes through the same queue after everything posted before it.
    const size_t boxes = platform::message_box_history().size();
    InterlockedExchange(&driver->m_dropOutShowing, 1);
    ASSERT_TRUE(PostMessageW(driver->m_window, OVASIO_WM_DROPOUT, 0, 0));
    // A new entry in the box history shows the queue has handled every message posted before the
    // drop-out one.
    ASSERT_TRUE(wait_until([&] { return platform::message_box_history().size() > boxes; }));
}

std::vector<std::vector<BYTE>> StreamTest::rendered()
{
    // Returns a copy taken under the lock, so the caller can inspect it while render keeps
    // appending.
    std::lock_guard<std::mutex> guard(m_loop->lock);
    return m_loop->rendered;
}

} // namespace stream_test
