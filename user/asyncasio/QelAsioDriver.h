// CQelAsioDriver: the asynchronous ASIO driver object that a host creates through COM. It
// streams one device of the asynchronous stack over its device channels, keeps the per-user
// settings in step with the control panel, and answers the host's IASIO calls.
//
// Threads:
// - host threads: the IASIO methods and Release, from any thread of the host, also from inside
//   the driver's callbacks on the threads below;
// - stream thread (AsioDriverStream.cpp): one period loop from StartStreaming until it is told
//   to stop or fails; runs the host's buffer switch;
// - settings thread (AsioDriverSettings.cpp): follows the control panel's changes;
// - message thread (AsioDriverWindow.cpp): the hidden window, power suspend and resume, the
//   suspended-position timer, and the named objects that say a host holds the driver;
// - teardown: the destructor, on the thread of the last Release, or on a thread of its own when
//   that Release comes from one of the driver's threads or while one of them is inside a call
//   into the host (it waits for them); that thread holds a load of the library until it has
//   left it.
//
// Locks, in the only order in which one may be taken while another is held:
// 1. settings mutex (named, shared with the control panel; recursive for one thread);
// 2. driver critical section: start, stop, power handling and stream recovery;
// 3. group lock (CAsioChannelGroup), around one walk over the channels, never through a wait
//    for a period;
// 4. a channel's control lock (CAsioDeviceChannel), around one device request.
//
// The rule: no thread waits for another thread while holding a lock that thread may need, and
// the host is never called with a driver lock held (the buffer switch runs on the stream thread
// with none; createBuffers' two capability queries are made under the settings mutex, and a
// host answers them without calling back). So:
// - the stream thread is told to stop under the critical section and waited for (joined) with
//   no lock held, by the next stop, start, disposeBuffers, suspend or teardown; a stop made on
//   the stream thread itself (inside the buffer switch) leaves the join to them;
// - a reset request is recorded where it arises (RequestReset, under any lock) and delivered to
//   the host once the calling method has left its locks (FlushReset), so that a host answering
//   it by stop, setSampleRate or Release holds nothing of the driver's;
// - the host may hold a reset request made on the settings, message or stream thread until
//   another of its threads has returned from a call into the driver (a request handed to its
//   window thread and answered there), so a last Release does not wait for those threads: one
//   made meanwhile hands the teardown to a thread of its own, and once it has begun those
//   threads call the host no more;
// - a start made on the stream thread from inside its own host callback (a full reset answered
//   there, a rate set in the switch) starts a new stream thread and leaves the old one, which
//   ends once the host returns to it as its generation is no longer the current one, to the
//   next join; a thread never joins itself, and threads are told apart by generation;
// - a rate change on a running stream applies the rate under the settings mutex and starts the
//   stream again after letting go of it, since the start joins the stopped stream thread;
// - the stream thread waits for a period without the group lock, so a host call that needs
//   the group never waits for the device, and a period that does not come within StallLimitMs
//   (10 s) takes the error path (a reset request) instead of waiting for ever; the channels stay
//   open while a stream thread exists (they are closed only with no host buffers, after the
//   join).
// Waits that remain bounded rather than free of locks: a device request under a channel's
// control lock (the kernel completes or cancels it), and the join of a stream thread that does
// not end, which gives up after 10 s and terminates the thread (it holds no driver lock while
// in the host's code, so its locks are free when it stops there); a stop, start or
// disposeBuffers that must join a stream thread whose reset request the host holds for it is
// ended by that bound; and a creation's wait for the teardown of the process's previous object
// on its own thread, which gives up after 20 s and fails the creation (that teardown may wait
// for a host call the host answers only once the creation has returned).
#pragma once
#include <atomic>
#include <vector>
#include <windows.h>
#include <AsioInterface.h>
#include "AsioChannelGroup.h"
#include "AsioDeviceList.h"
#include "RegUtil2.h"
#include "SyncObj.h"
#include "combase/ComBase.h"

// Driver states. SUSPENDED: was RUNNING when the system suspended; timer 2 keeps the position.
enum QelAsioState : LONG {
    QEL_ASIO_LOADED = 0,
    QEL_ASIO_INITIALIZED = 1,
    QEL_ASIO_PREPARED = 2,
    QEL_ASIO_RUNNING = 3,
    QEL_ASIO_SUSPENDED = 4,
};

// Window timers of the hidden message window.
inline constexpr UINT_PTR QEL_ASIO_RESUME_TIMER = 1;
inline constexpr UINT_PTR QEL_ASIO_SUSPENDED_TIMER = 2;
// Power polls made after a resume before the host is asked for a reset.
inline constexpr DWORD QEL_ASIO_RESUME_POLLS = 10;

// This library, as its entry point was given it.
extern HINSTANCE g_QelAsioModule;

class CQelAsioDriver : public IASIO, public CUnknown {
public:
    // The class-template creation function. One driver per process: null while one lives.
    static INonDelegatingUnknown *CreateInstance(IUnknown *outer, HRESULT *phr);

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override { return OuterUnknown()->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return OuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OuterUnknown()->Release(); }
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void **ppv) override;

    ASIOBool init(void *sysHandle) override;
    void getDriverName(char *name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char *string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t *numInputChannels, int32_t *numOutputChannels) override;
    ASIOError getLatencies(int32_t *inputLatency, int32_t *outputLatency) override;
    ASIOError getBufferSize(int32_t *minSize, int32_t *maxSize, int32_t *preferredSize,
                            int32_t *granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate *sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource *clocks, int32_t *numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo *info) override;
    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks *callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void *opt) override;
    ASIOError outputReady() override;

    // The ASIO sample type for a container width in an io format; -1 when there is none.
    static ASIOSampleType SampleTypeFor(LONG formatType, DWORD bitsPerSample);
    // The full path of the control-panel program from the setup key (Size in bytes, in/out).
    static BOOL GetControlPanelPath(LPWSTR Buffer, DWORD *Size);
    // Starts the control-panel program without waiting; FALSE when its path is unknown.
    static BOOL LaunchControlPanel();

protected:
    VOID FinalRelease() override;

private:
    explicit CQelAsioDriver(IUnknown *outer);
    ~CQelAsioDriver() override;
    static DWORD WINAPI TeardownThreadProc(LPVOID Context);
    // Called first by each of the driver's own threads.
    static VOID MarkDriverThread();
    // Around a call into the host that may come from one of the driver's threads: FALSE, and
    // nothing counted, once the last Release has begun (the host that let go hears no more).
    BOOL EnterHostCall();
    VOID LeaveHostCall();

    // One host buffer of a direction and where its samples live in the device's frames. The
    // layout is the one in force when the channels were prepared.
    struct ChannelMap {
        CAsioDeviceChannel *Channel;
        DWORD Index;       // slot inside the channel's frames
        DWORD Offset;      // Index x sample bytes
        DWORD Stride;      // bytes per device frame
        DWORD SampleBytes; // bytes per sample in device and host buffers
    };

    // Init and teardown (QelAsioDriver.cpp).
    VOID CleanUpFailedInit();
    VOID StopThreads();
    VOID WriteBackStoredRate();

    // Device selection (AsioDriverDevice.cpp). The settings mutex is held by the caller or taken.
    VOID SelectDevice();
    BOOL OpenChannels();
    BOOL CheckDevice();
    BOOL AwaitDevicePower(DWORD Milliseconds);
    // Refreshes counts, widths and sample types from the open group; counts 0 when a direction
    // has no sample type.
    VOID RefreshFormat();
    BOOL FormatDiffersFromPrepared();
    // TRUE when the open group, run at DeviceRate, has channels and a DSD sample type for
    // every direction that has any.
    BOOL HasDsdTypesAt(DWORD DeviceRate);
    // Records a reset request (and a rate change in the reset-pending flag) when the host has
    // buffers; takes no lock. FlushReset delivers it and must be called holding no driver lock.
    VOID RequestReset(DWORD RateChange);
    VOID FlushReset();

    // Rates and sizes (AsioDriverMethods.cpp).
    DWORD BufferFramesForIndex(DWORD Index);
    BOOL IsRateSupported(double Rate);
    BOOL ApplyDeviceRate(DWORD Rate);
    BOOL IsDsdFormat() const { return m_IoFormat.FormatType == kASIODSDFormat; }
    ASIOError SetIoFormat(const ASIOIoFormat *Format);
    ASIOError SetSampleRateLocked(double Rate);
    ASIOError RestartAtRate(DWORD Rate, BOOL *Restart);
    BOOL CarryBuffersToRate(DWORD Rate);
    ASIOError StopLocked();

    // Host buffers (AsioDriverBuffers.cpp).
    ASIOError CreateBuffersLocked(ASIOBufferInfo *Infos, int32_t Count, int32_t Size, ASIOCallbacks *Callbacks);
    ASIOError FreeHostBuffers();

    // Streaming (AsioDriverStream.cpp). Start and stop expect the driver critical section;
    // StopStreaming only tells the thread to stop.
    ASIOError StartStreaming(BOOL ResetPosition);
    ASIOError StopStreaming();
    // Expects no driver lock. Waits for every stream thread that has been told to stop
    // (terminating one that does not end in time) and closes it; FALSE when the calling thread
    // is one of them, which is then left to the next caller.
    BOOL JoinStreamThread();
    // Closes the handles of stream threads that have ended; for the teardown, after the join.
    VOID CloseStreamThreads();
    // Start with the position reset or kept: joins a stream thread still ending, then starts
    // under the critical section.
    ASIOError StartAfterJoin(BOOL ResetPosition);
    static DWORD WINAPI StreamThreadProc(LPVOID Context);
    DWORD DuplexLoop();
    DWORD OutputLoop();
    // The next half: WAIT_OBJECT_0, WAIT_OBJECT_0 + 1 for the stop event, or
    // ASIO_WAIT_HALF_FAILED when it failed or did not come within StallLimitMs.
    DWORD WaitPeriod(DWORD Half);
    VOID EndStreamWithReset();
    BOOL RecoverStreamReset();
    BOOL StopRequested();
    BOOL StopSeen();
    // TRUE on a stream thread whose host has started a new stream from inside its callback.
    BOOL StreamReplaced();
    BOOL BufferSwitch(BOOL TimerOnly);
    VOID WriteOutputs();
    VOID CopyInputs(DWORD Half);
    VOID CopyOutputs(DWORD Half);
    static VOID GetSystemTime(ASIOTimeStamp *Stamp);

    // Message window and power (AsioDriverWindow.cpp).
    static DWORD WINAPI MessageThreadProc(LPVOID Context);
    DWORD MessageThread();
    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
    VOID OnSuspend();
    VOID OnResume();
    VOID OnSuspendedTick();
    // One host buffer period in whole milliseconds, rounded up (unsigned 32-bit arithmetic).
    static UINT SuspendedTickMs(DWORD Rate, DWORD HostBufferSize) { return (Rate + HostBufferSize * 1000 - 1) / Rate; }

    // Settings thread (AsioDriverSettings.cpp).
    static DWORD WINAPI SettingsThreadProc(LPVOID Context);
    DWORD SettingsThread();
    VOID CompareSettings();
    VOID OnSettingsChanged();

    VOID SetError(const char *Text);

    ASIOIoFormat m_IoFormat;
    DWORD m_DsdSupported;
    CAsioDeviceList m_Devices;
    DWORD m_BufferSizeIndex;
    DWORD m_CurrentRate;
    DWORD m_StoredRate;
    WCHAR m_SelectedDevice[129];
    CRegUtil2 m_Settings;
    HANDLE m_SettingsMutex;
    DWORD m_InputCount;
    DWORD m_OutputCount;
    DWORD m_InputBits;
    DWORD m_OutputBits;
    ASIOSampleType m_InputType;
    ASIOSampleType m_OutputType;
    RateRange m_Range;
    DWORD m_BufferFrames;
    DWORD m_HostBufferSize;
    // The format the channels were prepared with, to find a rate change that altered it.
    DWORD m_PreparedInputCount;
    DWORD m_PreparedOutputCount;
    DWORD m_PreparedInputBits;
    DWORD m_PreparedOutputBits;
    std::vector<LONG> m_InputUsed;
    std::vector<LONG> m_OutputUsed;
    std::vector<ChannelMap> m_InputMap;
    std::vector<ChannelMap> m_OutputMap;
    std::atomic<DWORD> m_CurrentHalf;
    std::atomic<LONG> m_State;
    std::atomic<DWORD> m_ResetPending;
    std::atomic<DWORD> m_ResetNeeded;
    ASIOCallbacks *volatile m_Callbacks;
    char m_ErrorText[128];
    DWORD m_TimeInfoMode;
    std::atomic<DWORD> m_TimeCode;
    std::atomic<double> m_SamplePosition;
    std::atomic<ULONGLONG> m_SystemTime;
    ASIOTime m_TimeInfo;
    std::atomic<DWORD> m_PendingTimeFlags;
    CCritSec m_DriverLock;
    HANDLE m_SettingsEvents[3];
    HANDLE m_SettingsThread;
    std::atomic<DWORD> m_SettingsStop;
    double m_PendingRate;
    HANDLE m_HostMutex;
    HANDLE m_HeldMutex;
    HANDLE m_InUseEvent;
    CAsioChannelGroup m_Group;
    HANDLE m_MessageThread;
    HANDLE m_WindowReady;
    std::atomic<HWND> m_Window;
    DWORD m_ResumePolls;
    std::vector<void *> m_OutputHalves[2];
    std::vector<void *> m_InputHalves[2];
    HANDLE m_StreamStopEvent;
    // A stream thread and the generation of the stream it runs. Beside the running one there
    // may be threads told to stop and not yet joined; guarded by the driver critical section.
    struct StreamThread {
        HANDLE Handle;
        ULONG Generation;
    };
    std::vector<StreamThread> m_StreamThreads;
    // The generation of the last stream started; each start counts it up.
    std::atomic<ULONG> m_StreamGeneration;
    std::atomic<DWORD> m_StopFlag;
    std::atomic<DWORD> m_OutputReadyMode;
    std::atomic<DWORD> m_OutputWritten;
    std::atomic<DWORD> m_WriteError;
    // A device chosen in the control panel while the host had buffers, opened at disposeBuffers.
    BOOL m_ReselectPending;
    BOOL m_InitSucceeded;
    DWORD m_OwnerProcess;
    // A load of this library held by a teardown on a thread of its own, let go as that thread
    // ends, so that a host unloading the library meanwhile cannot pull it from under it.
    HMODULE m_TeardownModule;
    // Calls into the host in progress on the driver's threads, and the last Release begun: a
    // Release that finds such a call hands the teardown, which waits for those threads, to a
    // thread of its own, since the host may be holding that call until its Release returns.
    std::atomic<LONG> m_DriverThreadHostCalls;
    std::atomic<LONG> m_Releasing;
};
