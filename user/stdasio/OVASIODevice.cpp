// OVASIO's device choice: selecting the current device from the settings and the device list
// at init, and probing which of the two stream rates both endpoints of the device accept in
// exclusive mode.
#include "OVASIO.h"

#include <cwchar>
#include "DeviceList.h"
#include "Settings.h"
#include "Stream.h"
#include "OVASIOTrace.h"

namespace {

// The rate listed first, 44100 Hz, is the one a newly chosen device gets in selectDevice and the
// one getOperatableFs probes first unless 48000 Hz is requested.
constexpr DWORD ProbeRates[2] = {44100, 48000};

// Only these two exact values pass, so a stored rate such as 96000 is kept out of m_sampleRate by
// applyStoredSettings and refused by probeRate.
BOOL IsStreamRate(DWORD rate)
{
    return rate == ProbeRates[0] || rate == ProbeRates[1];
}

// Opens a stream on the endpoint at rate and closes it again: the code of the step that
// failed, or OV_STREAM_OK. A stream that already has a device (its buffers exist) refuses
// getDevice and is left as it is.
template <class TStream> DWORD ProbeStream(TStream *stream, LPCWSTR endpointId, DWORD rate, DWORD duration)
{
    // A missing stream counts as a failed probe, so probeRate returns FALSE instead of using a
    // null object.
    if (stream == nullptr) {
        return OV_STREAM_MISSING;
    }
    DWORD code = stream->getDevice(endpointId);
    if (code != OV_STREAM_OK) {
        return code;
    }
    code = stream->activate();
    if (code == OV_STREAM_OK) {
        code = stream->open(rate, duration, OVASIO_BITS_PER_SAMPLE);
    }
    // This close runs whenever getDevice succeeded, so an activate or open that fails still
    // releases the device before the next rate is probed.
    stream->close();
    return code;
}

} // namespace

// There are three outcomes. A stored device that is still listed takes every stored value, with
// the rate unchecked. Otherwise the first listed device is chosen at 44100 Hz and written back to
// the settings. With no devices, the defaults apply with zero channels, so createBuffers refuses
// every request because numChannels must stay at or below 0 + 0.
VOID OVASIO::selectDevice()
{
    m_settings->load(m_settingsScratch);
    m_devices->refresh();
    m_devices->selectByKey(m_settingsScratch->selected);

    DWORD index = 0;
    if (m_devices->findSelected(&index)) {
        m_bufferFrames = m_settingsScratch->bufferSize;
        m_lock = m_settingsScratch->lock;
        m_notify = m_settingsScratch->notify;
        m_sampleRate = m_settingsScratch->samplingRate;
        // Copying one character short and writing the terminator by hand keeps the string
        // terminated even when the key fills the whole array.
        wcsncpy(m_deviceId, m_settingsScratch->selected, ARRAYSIZE(m_deviceId) - 1);
        m_deviceId[ARRAYSIZE(m_deviceId) - 1] = L'\0';
        m_inputChannels = OVASIO_CHANNELS_PER_DIRECTION;
        m_outputChannels = OVASIO_CHANNELS_PER_DIRECTION;
    } else if (m_devices->hasDevices()) {
        m_devices->selectIndex(0);
        m_bufferFrames = m_settingsScratch->bufferSize;
        m_lock = m_settingsScratch->lock;
        m_notify = m_settingsScratch->notify;
        m_sampleRate = ProbeRates[0];
        m_deviceId[0] = L'\0';
        m_devices->selectedKey(m_deviceId, ARRAYSIZE(m_deviceId));
        m_inputChannels = OVASIO_CHANNELS_PER_DIRECTION;
        m_outputChannels = OVASIO_CHANNELS_PER_DIRECTION;
        m_settingsScratch->samplingRate = ProbeRates[0];
        wcsncpy(m_settingsScratch->selected, m_deviceId, OV_SELECTED_CHARS - 1);
        m_settingsScratch->selected[OV_SELECTED_CHARS - 1] = L'\0';
        // The byte count includes the terminator: a 10-character key gives (10 + 1) * 2 = 22
        // bytes.
        m_settingsScratch->selectedBytes = (DWORD)((wcslen(m_settingsScratch->selected) + 1) * sizeof(WCHAR));
        m_settings->save(m_settingsScratch);
    } else {
        m_bufferFrames = OvDefaultSettings.bufferSize;
        m_lock = OvDefaultSettings.lock;
        m_notify = OvDefaultSettings.notify;
        m_sampleRate = OvDefaultSettings.samplingRate;
        m_deviceId[0] = L'\0';
        m_inputChannels = 0;
        m_outputChannels = 0;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SETTINGS, "\"%ls\" of %u devices (stored \"%ls\"), %u Hz",
                m_deviceId, (unsigned)m_devices->count(), m_settingsScratch->selected, (unsigned)m_sampleRate);
    m_bitsPerSample = OVASIO_BITS_PER_SAMPLE;
    m_bytesPerSample = OVASIO_BYTES_PER_SAMPLE;
    m_periodTenths = periodTenthsMs();
    m_currentFrames = m_bufferFrames;
    // This is the size of one half of each channel's double buffer. createBuffers places
    // buffers[1] this many bytes after buffers[0]; for example, 128 frames at 4 bytes a sample put
    // it 512 bytes in.
    m_halfBytes = m_bytesPerSample * m_currentFrames;
}

// The list is not built again: the notification thread reads it without a lock. A device that
// is no longer listed, or a stored value the load could not read, leaves the current choice.
VOID OVASIO::applyStoredSettings()
{
    if (!m_settings->load(m_settingsScratch)) {
        return;
    }
    DWORD index = 0;
    WCHAR key[OV_SELECTED_CHARS];
    wcsncpy(key, m_settingsScratch->selected, OV_SELECTED_CHARS - 1);
    key[OV_SELECTED_CHARS - 1] = L'\0';
    int found = 0;
    int isSelected = 0;
    // The selection only moves when the key is listed, is not already the selected one and
    // selectByKey accepts it. In every other case m_deviceId keeps the current device.
    if (key[0] != L'\0' && m_devices->findKey(key, &found, &isSelected) && found && !isSelected &&
        m_devices->selectByKey(key)) {
        wcsncpy(m_deviceId, key, ARRAYSIZE(m_deviceId) - 1);
        m_deviceId[ARRAYSIZE(m_deviceId) - 1] = L'\0';
    }
    // With no device selected, none of the stored values below are applied.
    if (!m_devices->findSelected(&index)) {
        return;
    }
    m_bufferFrames = m_settingsScratch->bufferSize;
    m_lock = m_settingsScratch->lock;
    m_notify = m_settingsScratch->notify;
    // Any other stored rate leaves the current rate in place, while the buffer size, lock and
    // notify values are still taken.
    if (IsStreamRate(m_settingsScratch->samplingRate)) {
        m_sampleRate = m_settingsScratch->samplingRate;
    }
    m_pendingRate = 0.0;
    m_periodTenths = periodTenthsMs();
    m_currentFrames = m_bufferFrames;
    m_halfBytes = m_bytesPerSample * m_currentFrames;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SETTINGS, "now %ls, %u frames at %u Hz, lock %u, notify %u",
                m_deviceId, (unsigned)m_bufferFrames, (unsigned)m_sampleRate, (unsigned)m_lock, (unsigned)m_notify);
}

// Both endpoints must open at the rate. The duration is chosen the same way createBuffers chooses
// it, so a probe tests the period the real streams will use.
BOOL OVASIO::probeRate(DWORD rate)
{
    DWORD index = 0;
    const OVDEVICERECORD *record = m_devices->findSelected(&index) ? m_devices->recordAt(index) : nullptr;
    if (record == nullptr || !IsStreamRate(rate)) {
        return FALSE;
    }
    const DWORD duration = isLongPeriod() ? bufferDuration() : OVASIO_SHORT_PERIOD_DURATION;
    const DWORD capture = ProbeStream(m_capture, record->captureId, rate, duration);
    // The render endpoint is probed even after the capture probe fails, so the trace shows both
    // codes.
    const DWORD render = ProbeStream(m_render, record->renderId, rate, duration);
    if (capture != OV_STREAM_OK || render != OV_STREAM_OK) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "%u Hz: capture gives %u, render %u", (unsigned)rate,
                    (unsigned)capture, (unsigned)render);
        return FALSE;
    }
    return TRUE;
}

// The requested rate is tried first, and any other requested value gives the order 44100 then
// 48000. *rate is written only on success and may be null. On FALSE, createBuffers keeps
// m_sampleRate as the stream rate.
BOOL OVASIO::getOperatableFs(DWORD *rate, DWORD requested)
{
    OutputDebugStringW(L"OVASIO::getOperatableFs()\n");
    DWORD order[2] = {ProbeRates[0], ProbeRates[1]};
    if (requested == ProbeRates[0]) {
        OutputDebugStringW(L"--> req_fs = 44100\n");
    } else if (requested == ProbeRates[1]) {
        OutputDebugStringW(L"--> req_fs = 48000\n");
        order[0] = ProbeRates[1];
        order[1] = ProbeRates[0];
    } else {
        OutputDebugStringW(L"--> req_fs = ???\n");
    }
    for (DWORD candidate : order) {
        if (probeRate(candidate)) {
            OutputDebugStringW(candidate == ProbeRates[0] ? L"--> fs = 44100\n" : L"--> fs = 48000\n");
            if (rate != nullptr) {
                *rate = candidate;
            }
            return TRUE;
        }
    }
    return FALSE;
}
