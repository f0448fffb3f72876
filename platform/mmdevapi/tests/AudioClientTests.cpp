// Exclusive-mode audio clients: format checks, the Initialize rules (event-driven duration,
// period limits, buffer alignment, one exclusive client per endpoint), calls from wrong states,
// the period event on the machine clock, render and capture buffers, and session notices when
// the endpoint goes away or is taken over.
#include "MmdevTestSupport.h"
#include <platform/process.h>

#include <atomic>
#include <cstring>

using namespace mmdev_test;

namespace {

// REFERENCE_TIME counts 100 ns units, so this is 10 ms, which is 480 frames at 48000 Hz and 441
// frames at 44100 Hz.
constexpr REFERENCE_TIME ten_ms = 100000;

// Records session callbacks as plain ints in arrival order: a state change is stored as 10 plus
// the state and a disconnect as 100 plus the reason, so one vector can be compared against an
// expected sequence of both kinds. Release never deletes, because the tests keep the object on the
// stack.
class session_recorder final : public IAudioSessionEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = (riid == IID_IUnknown || riid == IID_IAudioSessionEvents) ? this : nullptr;
        // COM requires a successful QueryInterface to add a reference. Any other interface gets
        // E_NOINTERFACE with the out pointer cleared.
        return *ppv != nullptr ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // The count only tracks references. Tests read refs afterwards to confirm that each reference
    // the session took was given back.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnStateChanged(AudioSessionState state) override
    {
        // Callbacks may arrive on a notification thread while the test thread reads heard(), so
        // both sides take the same mutex.
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(10 + state);
        return S_OK;
    }
    STDMETHODIMP OnSessionDisconnected(AudioSessionDisconnectReason reason) override
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(100 + reason);
        return S_OK;
    }
    std::vector<int> heard()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy so the caller can compare it without holding the lock while more events
        // arrive.
        return events;
    }
    // Starts at 1 for the owning test's own reference. After all session interfaces are released
    // it should be back at 1.
    std::atomic<ULONG> refs{1};

private:
    std::mutex lock;
    std::vector<int> events;
};

// Each test gets a fresh render endpoint and capture endpoint plus one event handle, which
// open_client hands to event-driven clients.
class AudioClientTest : public MmdevTest {
protected:
    void SetUp() override
    {
        MmdevTest::SetUp();
        m_render = add_endpoint(platform::audio_flow::render, 1);
        m_capture = add_endpoint(platform::audio_flow::capture, 2);
        // Auto-reset and initially unsignalled, so a successful wait consumes the signal and each
        // period must raise it again.
        m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // An ASSERT in SetUp aborts the test before its body runs.
        ASSERT_NE(m_event, nullptr);
    }
    void TearDown() override
    {
        // Closed before the base teardown, mirroring the order SetUp created things in.
        CloseHandle(m_event);
        MmdevTest::TearDown();
    }

    // An event-driven exclusive client of one period of 480 frames at 48000 Hz.
    IAudioClient *open_client(const std::wstring &id, REFERENCE_TIME period = ten_ms)
    {
        // Uses EXPECT rather than ASSERT so a failing Initialize is reported but the client is
        // still returned for the caller to release. Duration and period are passed equal because
        // event-driven mode refuses them otherwise.
        IAudioClient *client = activate(id);
        const WAVEFORMATEXTENSIBLE format = stereo16(48000);
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, period,
                                     &format.Format, nullptr),
                  S_OK);
        EXPECT_EQ(client->SetEventHandle(m_event), S_OK);
        return client;
    }

    // The caller owns the returned reference and must Release it.
    template <typename T> T *service(IAudioClient *client, REFIID iid)
    {
        T *result = nullptr;
        EXPECT_EQ(client->GetService(iid, reinterpret_cast<void **>(&result)), S_OK);
        return result;
    }

    // GetPosition reports bytes for this stream. Dividing by the 4-byte frame of 16-bit stereo
    // gives frames, e.g. 1920 bytes become 480 frames.
    static UINT64 position_frames(IAudioClock *clock)
    {
        UINT64 position = 0;
        EXPECT_EQ(clock->GetPosition(&position, nullptr), S_OK);
        return position / 4;
    }

    std::wstring m_render;
    std::wstring m_capture;
    HANDLE m_event = nullptr;
};

TEST_F(AudioClientTest, ExclusiveFormatSupportIsAYesOrNo)
{
    IAudioClient *client = activate(m_render);
    WAVEFORMATEXTENSIBLE format = stereo16(44100);
    // Preset to a non-null value so the next check proves Initialize-free exclusive queries write
    // nullptr rather than proposing a closest format.
    WAVEFORMATEX *closest = reinterpret_cast<WAVEFORMATEX *>(1);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, &closest), S_OK);
    EXPECT_EQ(closest, nullptr);
    struct row {
        const char *what;
        void (*change)(WAVEFORMATEXTENSIBLE *);
    };
    // Each row mutates a fresh copy of the accepted 44100 Hz format in one way. Any single
    // deviation must be refused outright: the rate, the channel count, a block align or byte rate
    // inconsistent with the rest, a non-PCM subformat, an extension shorter than the 22 bytes
    // WAVEFORMATEXTENSIBLE needs, or more valid bits than the 16-bit container.
    const row rows[] = {
        {"32000 Hz", [](WAVEFORMATEXTENSIBLE *f) { *f = stereo16(32000); }},
        {"one channel", [](WAVEFORMATEXTENSIBLE *f) { f->Format.nChannels = 1; f->Format.nBlockAlign = 2; f->Format.nAvgBytesPerSec /= 2; }},
        {"wrong block align", [](WAVEFORMATEXTENSIBLE *f) { f->Format.nBlockAlign = 8; }},
        {"wrong byte rate", [](WAVEFORMATEXTENSIBLE *f) { f->Format.nAvgBytesPerSec += 1; }},
        {"float subformat", [](WAVEFORMATEXTENSIBLE *f) { f->SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT; }},
        {"short extension", [](WAVEFORMATEXTENSIBLE *f) { f->Format.cbSize = 21; }},
        {"20 valid bits in 16", [](WAVEFORMATEXTENSIBLE *f) { f->Samples.wValidBitsPerSample = 20; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Reset before every row so the mutations never combine.
        format = stereo16(44100);
        r.change(&format);
        EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr),
                  AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
    // A plain PCM WAVEFORMATEX with no extension is accepted as well as the extensible form.
    WAVEFORMATEX plain = stereo16(48000).Format;
    plain.wFormatTag = WAVE_FORMAT_PCM;
    plain.cbSize = 0;
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &plain, nullptr), S_OK);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, nullptr, nullptr), E_POINTER);

    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME minimum_period = 0;
    // The default period is 10 ms and the minimum is 3 ms, i.e. 144 frames at 48000 Hz.
    EXPECT_EQ(client->GetDevicePeriod(&default_period, &minimum_period), S_OK);
    EXPECT_EQ(default_period, ten_ms);
    EXPECT_EQ(minimum_period, 30000);
    client->Release();
}

TEST_F(AudioClientTest, CallsBeforeInitializeFailAsNotInitialized)
{
    IAudioClient *client = activate(m_render);
    UINT32 frames = 7;
    REFERENCE_TIME latency = 0;
    void *svc = reinterpret_cast<void *>(1);
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(frames, 7u);
    EXPECT_EQ(client->GetCurrentPadding(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetStreamLatency(&latency), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Stop(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->SetEventHandle(m_event), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetService(IID_IAudioRenderClient, &svc), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(svc, nullptr);
    client->Release();
}

TEST_F(AudioClientTest, InitializeChecksModeDurationAndPeriod)
{
    const WAVEFORMATEXTENSIBLE format = stereo16(48000);
    struct row {
        const char *what;
        AUDCLNT_SHAREMODE mode;
        DWORD flags;
        REFERENCE_TIME duration;
        REFERENCE_TIME period;
        HRESULT expected;
    };
    // Every row fails on a fresh client. "buffer above 500 ms" uses 5000001, one unit over the
    // 5000000-unit limit, and "period below minimum" sits one unit under 30000.
    const row rows[] = {
        {"shared", AUDCLNT_SHAREMODE_SHARED, 0, ten_ms, 0, AUDCLNT_E_EXCLUSIVE_MODE_ONLY},
        {"unknown flag", AUDCLNT_SHAREMODE_EXCLUSIVE, 0x1, ten_ms, ten_ms, E_INVALIDARG},
        {"event with duration != period", AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2 * ten_ms, ten_ms,
         AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL},
        {"period below minimum", AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 29999, 29999,
         AUDCLNT_E_INVALID_DEVICE_PERIOD},
        {"buffer above 500 ms", AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 5000001, ten_ms, AUDCLNT_E_BUFFER_SIZE_ERROR},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        IAudioClient *client = activate(m_render);
        EXPECT_EQ(client->Initialize(r.mode, r.flags, r.duration, r.period, &format.Format, nullptr), r.expected);
        UINT32 frames = 0;
        // A failed Initialize must leave the client uninitialized and must not claim the endpoint.
        EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
        EXPECT_FALSE(platform::audio_endpoint_in_exclusive_use(m_render));
        client->Release();
    }

    // The ASIO driver's 3 ms short period: exactly the minimum.
    IAudioClient *client = activate(m_render);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0xC0000, 30000, 30000, &format.Format, nullptr), S_OK);
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    // 30000 units is 3 ms, and 0.003 s × 48000 Hz gives 144 frames.
    EXPECT_EQ(frames, 144u);
    REFERENCE_TIME latency = 0;
    EXPECT_EQ(client->GetStreamLatency(&latency), S_OK);
    EXPECT_EQ(latency, 30000);
    // A client initializes once only. A second call fails even with identical arguments.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0xC0000, 30000, 30000, &format.Format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    // The driver was opened with the same 144-frame period and rate the client asked for.
    EXPECT_EQ(m_record->last_period, 144u);
    EXPECT_EQ(m_record->last_format.rate, 48000u);
    client->Release();
}

TEST_F(AudioClientTest, MisalignedBufferIsRefusedWithTheAlignedSizeAndANewClientSucceeds)
{
    // An endpoint whose buffer must be a multiple of 128 bytes.
    const std::wstring aligned = add_endpoint(platform::audio_flow::render, 3, L"{1}.HDAUDIO\\X", 128);
    const WAVEFORMATEXTENSIBLE format = stereo16(44100);
    // 512 frames at 44100 Hz: 2048 bytes, aligned; 500 frames: 2000 bytes, not.
    const REFERENCE_TIME misaligned = (500 * 10000000LL + 22050) / 44100;
    IAudioClient *client = activate(aligned);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, misaligned, misaligned,
                                 &format.Format, nullptr),
              AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    UINT32 frames = 0;
    // After the alignment refusal, GetBufferSize still succeeds and reports the aligned size to
    // retry with: 2048 bytes, 512 frames.
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 512u);
    // The refused client stays unusable: it cannot start and cannot retry Initialize, so a new
    // client is needed.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, misaligned, misaligned,
                                 &format.Format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    EXPECT_FALSE(platform::audio_endpoint_in_exclusive_use(aligned));
    client->Release();

    // Converts the suggested 512 frames back to time with rounding: 10000000 × 512 / 44100 + 0.5
    // gives 116100 units, which maps back to 512 frames.
    const REFERENCE_TIME retry = static_cast<REFERENCE_TIME>(10000000.0 * frames / 44100 + 0.5);
    client = activate(aligned);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, retry, retry,
                                 &format.Format, nullptr),
              S_OK);
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 512u);
    client->Release();
}

TEST_F(AudioClientTest, ADriverAllocatingInWholeBlocksGrantsTheRoundedUpBuffer)
{
    // A render endpoint created with block-size arguments; the expectations below show grants
    // rounded up to a multiple of 96 frames.
    const std::wstring blocky = add_endpoint(platform::audio_flow::render, 3, L"{1}.USB\\VID_1234&PID_5678\\3", 0, 96);
    // The second duration rounds to 106667 units, i.e. 512 frames. 512 is not a multiple of 96, so
    // 6 × 96 = 576 frames are granted, while 480 = 5 × 96 is granted as is.
    for (const REFERENCE_TIME duration : {ten_ms, (REFERENCE_TIME)(512 * 10000000LL + 24000) / 48000}) {
        SCOPED_TRACE(duration);
        IAudioClient *client = open_client(blocky, duration);
        UINT32 frames = 0;
        EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, duration == ten_ms ? 480u : 576u);
        // The driver period follows the rounded-up size, not the requested one.
        EXPECT_EQ(m_record->last_period, frames);
        client->Release();
    }
}

TEST_F(AudioClientTest, OneExclusiveClientHoldsTheEndpointUntilReleased)
{
    IAudioClient *first = open_client(m_render);
    EXPECT_TRUE(platform::audio_endpoint_in_exclusive_use(m_render));
    IAudioClient *second = activate(m_render);
    const WAVEFORMATEXTENSIBLE format = stereo16(48000);
    // While the first client holds the endpoint exclusively, a second Initialize fails with
    // AUDCLNT_E_DEVICE_IN_USE.
    EXPECT_EQ(second->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, ten_ms, ten_ms,
                                 &format.Format, nullptr),
              AUDCLNT_E_DEVICE_IN_USE);
    // The capture endpoint of the same device is a separate endpoint.
    IAudioClient *capture = open_client(m_capture);
    // Counts both render clients, including the one whose Initialize failed.
    EXPECT_EQ(platform::audio_endpoint_client_count(m_render), 2u);
    first->Release();
    EXPECT_FALSE(platform::audio_endpoint_in_exclusive_use(m_render));
    // Releasing the holder frees the endpoint, and the same previously refused client may now
    // initialize.
    EXPECT_EQ(second->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, ten_ms, ten_ms,
                                 &format.Format, nullptr),
              S_OK);
    second->Release();
    capture->Release();
    EXPECT_EQ(platform::audio_endpoint_client_count(m_render), 0u);
}

// Also when the endpoint left and came back (a query-remove the device vetoed) before the
// process ended: the invalidated client still held its stream, and the driver's pin with it.
TEST_F(AudioClientTest, AStreamingClientOfAProcessThatEndsAbruptlyLetsTheEndpointGo)
{
    // Runs the abrupt-exit case once plain and once after the endpoint was removed and re-added
    // while the orphaned stream stayed open.
    for (const bool endpoint_came_back : {false, true}) {
        SCOPED_TRACE(endpoint_came_back ? "the endpoint left and came back first" : "streaming");
        platform::process *host = platform::process_create(L"killed.exe", L"killed.exe");
        IAudioClient *orphan = nullptr;
        // The client is created and started on a thread of a separate process, so its ownership
        // ends with that process. orphan is captured by reference so the test can release it
        // afterwards.
        platform::thread *thread = platform::process_start_thread(host, [&] {
            orphan = open_client(m_render);
            EXPECT_EQ(orphan->Start(), S_OK);
        });
        ASSERT_NE(thread, nullptr);
        // Waits up to 10 s for the thread to finish, so the client exists and is streaming before
        // the checks.
        ASSERT_TRUE(platform::process_wait_threads(host, 10000));
        EXPECT_TRUE(platform::audio_endpoint_in_exclusive_use(m_render));
        if (endpoint_came_back) {
            ASSERT_TRUE(platform::audio_endpoint_remove(m_render));
            // Re-adding with the same arguments yields the same endpoint id, so later clients
            // target the same endpoint.
            ASSERT_EQ(add_endpoint(platform::audio_flow::render, 1), m_render);
        }
        // The driver stream survives both the end of the creating thread and the re-add.
        EXPECT_EQ(m_record->open_streams, 1u);
        // Terminating the process must close the stream and release exclusive use, shown by a new
        // client starting successfully.
        platform::process_terminate(host, 1);
        EXPECT_FALSE(platform::audio_endpoint_in_exclusive_use(m_render));
        EXPECT_EQ(m_record->open_streams, 0u);
        IAudioClient *next = open_client(m_render);
        EXPECT_EQ(next->Start(), S_OK);
        EXPECT_EQ(next->Stop(), S_OK);
        next->Release();
        // The test's own reference to the orphaned client still has to be dropped.
        orphan->Release();
        platform::thread_dereference(thread);
        platform::process_dereference(host);
    }
}

TEST_F(AudioClientTest, StartStateRulesAndServicesPerFlow)
{
    IAudioClient *client = activate(m_render);
    const WAVEFORMATEXTENSIBLE format = stereo16(48000);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, ten_ms, ten_ms,
                                 &format.Format, nullptr),
              S_OK);
    // An event-driven client cannot start until a handle is set, and a null handle is refused.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(client->SetEventHandle(nullptr), E_INVALIDARG);
    ASSERT_EQ(client->SetEventHandle(m_event), S_OK);
    void *svc = reinterpret_cast<void *>(1);
    // A render client refuses capture services and clears the out pointer. IMMDevice is not one of
    // its services.
    EXPECT_EQ(client->GetService(IID_IAudioCaptureClient, &svc), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    EXPECT_EQ(svc, nullptr);
    EXPECT_EQ(client->GetService(IID_IMMDevice, &svc), E_NOINTERFACE);
    // Stopping an already stopped client is not an error but returns S_FALSE.
    EXPECT_EQ(client->Stop(), S_FALSE);
    ASSERT_EQ(client->Start(), S_OK);
    // Start twice and Reset while running both fail with AUDCLNT_E_NOT_STOPPED. Reset succeeds
    // only after Stop.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Reset(), S_OK);
    client->Release();

    IAudioClient *timer_driven = activate(m_capture);
    // Flags 0 makes this client timer-driven, so it refuses an event handle.
    ASSERT_EQ(timer_driven->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, ten_ms, ten_ms, &format.Format, nullptr), S_OK);
    EXPECT_EQ(timer_driven->SetEventHandle(m_event), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
    EXPECT_EQ(timer_driven->GetService(IID_IAudioRenderClient, &svc), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    timer_driven->Release();
}

TEST_F(AudioClientTest, RenderEventComesOncePerPeriodAndThePlayedFramesAreThoseWritten)
{
    // The manual clock advances only on clock_advance, so period boundaries fall exactly where the
    // test puts them.
    platform::clock_use_manual(true);
    IAudioClient *client = open_client(m_render);
    auto *render = service<IAudioRenderClient>(client, IID_IAudioRenderClient);
    auto *clock = service<IAudioClock>(client, IID_IAudioClock);
    UINT32 frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    ASSERT_EQ(frames, 480u);

    BYTE *data = nullptr;
    // A request larger than the buffer is refused, as is a release with no buffer outstanding.
    EXPECT_EQ(render->GetBuffer(frames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(render->ReleaseBuffer(1, 0), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    BYTE *again = reinterpret_cast<BYTE *>(1);
    // Only one buffer may be outstanding. The refused call also clears its out pointer.
    EXPECT_EQ(render->GetBuffer(1, &again), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(again, nullptr);
    for (UINT32 i = 0; i < frames * 2; ++i) {
        // Samples are i + 1 so none is zero and any sample can be told apart from silence.
        reinterpret_cast<USHORT *>(data)[i] = static_cast<USHORT>(i + 1);
    }
    // Releasing more frames than were obtained is refused, and the buffer stays outstanding for
    // the valid release.
    EXPECT_EQ(render->ReleaseBuffer(frames + 1, 0), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    UINT32 padding = 0;
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    // Written frames stay queued as padding until a period consumes them.
    EXPECT_EQ(padding, frames);

    ASSERT_EQ(client->Start(), S_OK);
    // Half a period raises no event; the second half completes the period and raises exactly one.
    platform::clock_advance(ten_ms / 2);
    EXPECT_FALSE(signalled(m_event));
    platform::clock_advance(ten_ms / 2);
    ASSERT_TRUE(eventually([&] { return signalled(m_event); }));
    // One period played the 480 queued frames, so padding drops to 0 and the driver received 480 ×
    // 4 bytes matching what was written.
    EXPECT_EQ(position_frames(clock), frames);
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u);
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        ASSERT_EQ(m_record->rendered.size(), frames * 4u);
        for (UINT32 i = 0; i < frames * 2; ++i) {
            ASSERT_EQ(reinterpret_cast<USHORT *>(m_record->rendered.data())[i], static_cast<USHORT>(i + 1)) << i;
        }
    }

    // A silent release plays zeros; a period nobody filled plays zeros too.
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    // Filled with nonzero bytes so that zeros on output prove the SILENT flag overrode the
    // contents.
    std::memset(data, 0x7F, frames * 4);
    ASSERT_EQ(render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    platform::clock_advance(2 * ten_ms);
    // Two periods pass: the silent one and one left unfilled. That gives 3 × 480 = 1440 frames
    // played, and everything after the first period's 1920 bytes must be zero.
    ASSERT_TRUE(eventually([&] { return position_frames(clock) == 3 * frames; }));
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        ASSERT_EQ(m_record->rendered.size(), 3 * frames * 4u);
        for (size_t i = frames * 4; i < m_record->rendered.size(); ++i) {
            ASSERT_EQ(m_record->rendered[i], 0) << i;
        }
    }
    EXPECT_EQ(client->Stop(), S_OK);
    // After Stop the position freezes at 1440 frames even though five more periods elapse.
    platform::clock_advance(5 * ten_ms);
    EXPECT_EQ(position_frames(clock), 3 * frames);
    render->Release();
    clock->Release();
    client->Release();
}

TEST_F(AudioClientTest, CapturePacketsArriveOncePerPeriodAndAnOverrunIsFlagged)
{
    platform::clock_use_manual(true);
    IAudioClient *client = open_client(m_capture);
    auto *capture = service<IAudioCaptureClient>(client, IID_IAudioCaptureClient);
    // Outputs are preset to non-zero values so the empty-case check shows they are cleared.
    BYTE *data = reinterpret_cast<BYTE *>(1);
    UINT32 frames = 9;
    DWORD flags = 9;
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);

    ASSERT_EQ(client->Start(), S_OK);
    platform::clock_advance(ten_ms);
    ASSERT_TRUE(eventually([&] { return signalled(m_event); }));
    UINT32 next = 0;
    EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
    // One period yields one packet of 480 frames.
    EXPECT_EQ(next, 480u);
    UINT64 position = 99;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(flags, 0u);
    // Device position of the packet's first frame, counted in frames.
    EXPECT_EQ(position, 0u);
    for (UINT32 i = 0; i < frames * 2; ++i) {
        // The driver's captured samples count up from 0 across the stream, so sample n holds the
        // value n.
        ASSERT_EQ(reinterpret_cast<USHORT *>(data)[i], static_cast<USHORT>(i)) << i;
    }
    // Releasing fewer frames than the packet holds is refused.
    EXPECT_EQ(capture->ReleaseBuffer(frames - 1), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);

    // Three periods unread: the oldest is lost and the next packet says so.
    platform::clock_advance(3 * ten_ms);
    // After four periods in total, packets at frames 480, 960 and 1440 were produced, but only two
    // fit: the one at 480 is dropped and 960 frames remain as padding.
    ASSERT_TRUE(eventually([&] {
        UINT32 padding = 0;
        return client->GetCurrentPadding(&padding) == S_OK && padding == 960;
    }));
    UINT32 padding = 0;
    // Waits until the clock shows four periods, 4 × 480 frames × 4 bytes = 7680, so all produced
    // periods are accounted for.
    ASSERT_TRUE(eventually([&] {
        UINT64 p = 0;
        // Takes and releases a fresh IAudioClock on every poll, so no reference outlives the
        // lambda.
        auto *clock = service<IAudioClock>(client, IID_IAudioClock);
        clock->GetPosition(&p, nullptr);
        clock->Release();
        return p == 4 * 480 * 4;
    }));
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
    // The first packet after the loss carries DATA_DISCONTINUITY. It starts at frame 960, whose
    // first sample is 960 × 2 channels = 1920.
    EXPECT_EQ(position, 960u);
    EXPECT_EQ(reinterpret_cast<USHORT *>(data)[0], static_cast<USHORT>(2 * 960));
    EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
    // The following packet at 1440 is contiguous again, so it carries no flag.
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(position, 1440u);
    EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u);

    // A period without audio is a silent packet.
    {
        // The driver side reads capture_silent, so it is set under the same lock that guards the
        // record.
        std::lock_guard<std::mutex> guard(m_record->lock);
        m_record->capture_silent = true;
    }
    // The result is discarded. The call consumes a signal still pending from earlier periods so it
    // cannot satisfy the wait below.
    signalled(m_event);
    platform::clock_advance(ten_ms);
    ASSERT_TRUE(eventually([&] { return signalled(m_event); }));
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
    EXPECT_EQ(client->Stop(), S_OK);
    capture->Release();
    client->Release();
}

TEST_F(AudioClientTest, RemovalInvalidatesTheClientAndDisconnectsItsSession)
{
    IAudioClient *client = open_client(m_render);
    auto *render = service<IAudioRenderClient>(client, IID_IAudioRenderClient);
    auto *control = service<IAudioSessionControl>(client, IID_IAudioSessionControl);
    session_recorder sink;
    // The sink is registered before Start so it hears the transition to Active.
    ASSERT_EQ(control->RegisterAudioSessionNotification(&sink), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    ASSERT_TRUE(platform::audio_endpoint_remove(m_render));
    // Delivers queued notifications before the checks, so the events below are complete.
    platform::audio_notifications_drain();
    // Expected: Active from Start, then a disconnect with the removal reason, in that order.
    EXPECT_EQ(sink.heard(), (std::vector<int>{10 + AudioSessionStateActive, 100 + DisconnectReasonDeviceRemoval}));
    // Preset to Active so the check proves GetState wrote Expired.
    AudioSessionState state = AudioSessionStateActive;
    EXPECT_EQ(control->GetState(&state), S_OK);
    EXPECT_EQ(state, AudioSessionStateExpired);

    UINT32 padding = 0;
    BYTE *data = nullptr;
    // Every call on the invalidated client, including Stop, fails with
    // AUDCLNT_E_DEVICE_INVALIDATED, and the endpoint is no longer held.
    EXPECT_EQ(client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_FALSE(platform::audio_endpoint_in_exclusive_use(m_render));

    ASSERT_EQ(control->UnregisterAudioSessionNotification(&sink), S_OK);
    // Unregistering twice is refused with E_NOTFOUND rather than ignored.
    EXPECT_EQ(control->UnregisterAudioSessionNotification(&sink), E_NOTFOUND);
    render->Release();
    control->Release();
    client->Release();
    // Back to the initial 1 once all interfaces are released, so every reference the session took
    // on the sink was returned.
    EXPECT_EQ(sink.refs.load(), 1u);
}

TEST_F(AudioClientTest, TakeoverDisconnectsWithItsReasonAndLeavesTheEndpointOpenToANewClient)
{
    IAudioClient *client = open_client(m_capture);
    auto *control = service<IAudioSessionControl>(client, IID_IAudioSessionControl);
    session_recorder sink;
    ASSERT_EQ(control->RegisterAudioSessionNotification(&sink), S_OK);
    // The client was never started, so only the disconnect with the override reason is heard, with
    // no state change before it.
    ASSERT_TRUE(platform::audio_endpoint_disconnect(m_capture, DisconnectReasonExclusiveModeOverride));
    platform::audio_notifications_drain();
    EXPECT_EQ(sink.heard(), (std::vector<int>{100 + DisconnectReasonExclusiveModeOverride}));
    UINT32 padding = 0;
    EXPECT_EQ(client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);

    // The displaced client no longer holds the endpoint, so a new exclusive client opens and
    // streams on it.
    IAudioClient *next = open_client(m_capture);
    EXPECT_EQ(next->Start(), S_OK);
    EXPECT_EQ(next->Stop(), S_OK);
    next->Release();
    // The result is not checked here; this only detaches the stack sink before the control goes
    // away.
    control->UnregisterAudioSessionNotification(&sink);
    control->Release();
    client->Release();
}

} // namespace
