// The test WaveRT miniport, its streams and the adapter that registers it through portcls.
#include <cstring>
#include <mutex>
#include "TestMiniport.h"
#include <platform/io_driver.h>
#include <platform/pnp.h>
#include <sim/audio_engine.h>

namespace pctest {
namespace {

// Implements a test audio adapter for the platform's portcls: a WaveRT miniport with a static
// filter of four pins and four nodes, a timer-driven stream, and a simulated bus that carries the
// adapter through PnP and power requests. Property handlers, the render stream and the power
// callback read and write the shared miniport_log from log(), so tests observe volume, mute, jack,
// state changes, power states and rendered bytes there. test_adapter builds a bus PDO and a driver
// object, then start() runs add_device, which leads to start_device and install_subdevice; the
// registered port is kept in g_port until unregister_subdevice or remove releases it.
constexpr ULONG test_tag = 0x74736554; // "Test"

// Data ranges: the streaming pins take 2 channels of 16-bit PCM at 48000 Hz only; the render
// range carries the signal-processing attribute list.
const KSATTRIBUTE g_mode_attribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
// Attribute list placed after the render range; its header size covers the header plus one
// attribute and its count is 1.
struct {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE attribute;
} const g_attributes = {{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), 1}, g_mode_attribute};

// Builds a PCM range whose bit depth and sample rate are fixed: minimum equals maximum, so only
// one format can match.
KSDATARANGE_AUDIO make_range(ULONG flags)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.Flags = flags;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = test_channels;
    range.MinimumBitsPerSample = test_bits;
    range.MaximumBitsPerSample = test_bits;
    range.MinimumSampleFrequency = test_rate;
    range.MaximumSampleFrequency = test_rate;
    return range;
}

// KSDATARANGE_ATTRIBUTES marks that an attribute list follows this range in the ranges array,
// which is why g_render_ranges holds two entries.
const KSDATARANGE_AUDIO g_render_range = make_range(KSDATARANGE_ATTRIBUTES);
const KSDATARANGE_AUDIO g_capture_range = make_range(0);
// Analog range for the bridge pins, which connect to the speaker and microphone endpoints and
// carry no PCM format.
const KSDATARANGE g_bridge_range = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                     KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE g_render_ranges[] = {(PKSDATARANGE)&g_render_range, (PKSDATARANGE)&g_attributes};
const PKSDATARANGE g_capture_ranges[] = {(PKSDATARANGE)&g_capture_range};
const PKSDATARANGE g_bridge_ranges[] = {(PKSDATARANGE)&g_bridge_range};

// Copies a property value using the size-probe convention: a zero ValueSize returns the required
// size with STATUS_BUFFER_OVERFLOW, a short buffer returns STATUS_BUFFER_TOO_SMALL with ValueSize
// 0, and otherwise the value is copied and ValueSize is set to the exact size.
NTSTATUS put_value(PPCPROPERTY_REQUEST request, const void *data, ULONG size)
{
    if (request->ValueSize == 0) {
        request->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < size) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(request->Value, data, size);
    request->ValueSize = size;
    return STATUS_SUCCESS;
}

// Reads the channel index from the property instance data; any index of test_channels or more is
// rejected, which keeps log().volume indexing within bounds.
NTSTATUS channel_of(PPCPROPERTY_REQUEST request, ULONG *channel)
{
    if (request->InstanceSize < sizeof(LONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(channel, request->Instance, sizeof(*channel));
    return *channel < test_channels ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Requests for any node but the volume node fail before anything is read. Basic support reports
// get, set and basic support and needs no channel.
NTSTATUS volume_handler(PPCPROPERTY_REQUEST request)
{
    if (request->Node != node_volume) {
        return STATUS_UNSUCCESSFUL;
    }
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        return put_value(request, &access, sizeof(access));
    }
    ULONG channel = 0;
    NTSTATUS status = channel_of(request, &channel);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (request->Verb == KSPROPERTY_TYPE_GET) {
        return put_value(request, &log().volume[channel], sizeof(LONG));
    }
    // A set has to carry exactly one LONG; a larger or smaller value fails without changing the
    // stored volume.
    if (request->ValueSize != sizeof(LONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&log().volume[channel], request->Value, sizeof(LONG));
    return STATUS_SUCCESS;
}

// The mute node has a single value for all channels, so no channel instance is read.
NTSTATUS mute_handler(PPCPROPERTY_REQUEST request)
{
    if (request->Verb == KSPROPERTY_TYPE_GET) {
        return put_value(request, &log().mute, sizeof(LONG));
    }
    if (request->ValueSize != sizeof(LONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG value;
    std::memcpy(&value, request->Value, sizeof(value));
    // Any nonzero value counts as muted, so a set of 5 stores 1.
    log().mute = value != 0;
    return STATUS_SUCCESS;
}

// Reports a fixed component id for the filter with version 1; it goes through put_value, so size
// probes are answered as well.
NTSTATUS component_handler(PPCPROPERTY_REQUEST request)
{
    KSCOMPONENTID id{};
    id.Manufacturer = KSCATEGORY_AUDIO;
    id.Product = KSNODETYPE_SPEAKER;
    id.Version = 1;
    return put_value(request, &id, sizeof(id));
}

// The jack answer of a bridge pin; a streaming pin answers without data.
NTSTATUS jack_handler(PPCPROPERTY_REQUEST request)
{
    // The instance data holds the pin id; too short an instance fails with
    // STATUS_INVALID_DEVICE_REQUEST.
    ULONG pin = 0;
    if (request->InstanceSize < sizeof(ULONG)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::memcpy(&pin, request->Instance, sizeof(pin));
    if (pin != pin_speaker && pin != pin_microphone) {
        request->ValueSize = 0;
        return STATUS_SUCCESS;
    }
    // A one-item multiple-item list: the header size includes the jack description and the count
    // is 1, and IsConnected is read from log().jack_connected at each call.
    struct {
        KSMULTIPLE_ITEM header;
        KSJACK_DESCRIPTION jack;
    } answer{};
    answer.header = {sizeof(answer), 1};
    answer.jack.ChannelMapping = KSAUDIO_SPEAKER_STEREO;
    answer.jack.GeoLocation = eGeoLocFront;
    answer.jack.IsConnected = log().jack_connected;
    static_assert(sizeof(answer) == 36);
    return put_value(request, &answer, sizeof(answer));
}

// Each table below is attached to a node or pin in g_nodes and g_pins, and portcls routes a
// property to the handler whose set, id and verbs match.
const PCPROPERTY_ITEM g_volume_items[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, volume_handler}};
const PCPROPERTY_ITEM g_mute_items[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, mute_handler}};
const PCPROPERTY_ITEM g_filter_items[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     component_handler}};
const PCPROPERTY_ITEM g_pin_items[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, jack_handler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_volume_table, g_volume_items);
DEFINE_PCAUTOMATION_TABLE_PROP(g_mute_table, g_mute_items);
DEFINE_PCAUTOMATION_TABLE_PROP(g_filter_table, g_filter_items);
DEFINE_PCAUTOMATION_TABLE_PROP(g_pin_table, g_pin_items);

// Pin elements extend PCPIN_DESCRIPTOR as a driver's may; the stride is what portcls walks.
struct pin_element {
    // Must be the first member so that &g_pins[0].pin addresses the first element and stepping by
    // sizeof(pin_element) reaches each following pin.
    PCPIN_DESCRIPTOR pin;
    ULONG marker;
};

// Filter and global instance limits are the same; 1 allows a single stream per streaming pin and 0
// suits bridge pins, which are never instantiated.
pin_element make_pin(ULONG instances, const PCAUTOMATION_TABLE *table, ULONG count, const PKSDATARANGE *ranges,
                     KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const GUID *category)
{
    pin_element e{};
    e.pin.MaxGlobalInstanceCount = instances;
    e.pin.MaxFilterInstanceCount = instances;
    e.pin.AutomationTable = table;
    e.pin.KsPinDescriptor.DataRangesCount = count;
    e.pin.KsPinDescriptor.DataRanges = ranges;
    e.pin.KsPinDescriptor.DataFlow = flow;
    e.pin.KsPinDescriptor.Communication = communication;
    e.pin.KsPinDescriptor.Category = category;
    e.marker = 0x50494E21;
    return e;
}

// Entry order has to match the pin ids pin_render, pin_speaker, pin_capture and pin_microphone
// used in g_connections and jack_handler.
const pin_element g_pins[pin_count] = {
    make_pin(1, &g_pin_table, 2, g_render_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    make_pin(0, &g_pin_table, 1, g_bridge_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE,
             &KSNODETYPE_SPEAKER),
    make_pin(1, &g_pin_table, 1, g_capture_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
             &KSCATEGORY_AUDIO),
    make_pin(0, &g_pin_table, 1, g_bridge_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE,
             &KSNODETYPE_MICROPHONE),
};
// Entry order has to match node_volume, node_mute, node_dac and node_adc.
const PCNODE_DESCRIPTOR g_nodes[node_count] = {
    {0, &g_volume_table, &KSNODETYPE_VOLUME, nullptr},
    {0, &g_mute_table, &KSNODETYPE_MUTE, nullptr},
    {0, nullptr, &KSNODETYPE_DAC, nullptr},
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};
// Render path: render pin to volume, mute, DAC, then speaker pin. Capture path: microphone pin to
// ADC, then capture pin. Node pin 1 is the input and node pin 0 the output.
const PCCONNECTION_DESCRIPTOR g_connections[] = {
    {PCFILTER_NODE, pin_render, node_volume, 1}, {node_volume, 0, node_mute, 1},
    {node_mute, 0, node_dac, 1},                 {node_dac, 0, PCFILTER_NODE, pin_speaker},
    {PCFILTER_NODE, pin_microphone, node_adc, 1}, {node_adc, 0, PCFILTER_NODE, pin_capture},
};
const GUID g_categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_REALTIME};
// The pin stride given here is sizeof(pin_element) rather than sizeof(PCPIN_DESCRIPTOR), so the
// walk across the pins skips each marker field.
PCFILTER_DESCRIPTOR g_filter = {
    0,          &g_filter_table, sizeof(pin_element), pin_count, &g_pins[0].pin, sizeof(PCNODE_DESCRIPTOR),
    node_count, g_nodes,         ARRAYSIZE(g_connections), g_connections, ARRAYSIZE(g_categories), g_categories};

class CTestMiniport;

// A stream whose hardware is a timer DPC moving tick_ms of audio per tick.
class CTestStream final : public CUnknown, public IMiniportWaveRTStreamNotification {
public:
    DECLARE_STD_UNKNOWN();
    // Takes a reference on the miniport and on the port stream and releases them in the
    // destructor.
    CTestStream(CTestMiniport *miniport, PPORTWAVERTSTREAM port_stream, ULONG pin, bool capture);
    ~CTestStream() override;

    STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP SetState(KSSTATE State) override;
    STDMETHODIMP GetPosition(PKSAUDIO_POSITION Position) override;
    STDMETHODIMP AllocateAudioBuffer(ULONG RequestedSize, PMDL *Mdl, ULONG *ActualSize, ULONG *Offset,
                                     MEMORY_CACHING_TYPE *CacheType) override;
    STDMETHODIMP_(void) FreeAudioBuffer(PMDL Mdl, ULONG Size) override;
    // Reports a fixed FIFO size of 32, no chipset delay and a codec delay of 4.
    STDMETHODIMP_(void) GetHWLatency(KSRTAUDIO_HWLATENCY *Latency) override { *Latency = {32, 0, 4}; }
    STDMETHODIMP GetPositionRegister(KSRTAUDIO_HWREGISTER *) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP GetClockRegister(KSRTAUDIO_HWREGISTER *) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL *Mdl,
                                                ULONG *ActualSize, ULONG *Offset,
                                                MEMORY_CACHING_TYPE *CacheType) override;
    STDMETHODIMP_(void) FreeBufferWithNotification(PMDL Mdl, ULONG Size) override { FreeAudioBuffer(Mdl, Size); }
    STDMETHODIMP RegisterNotificationEvent(PKEVENT Event) override;
    STDMETHODIMP UnregisterNotificationEvent(PKEVENT Event) override;

private:
    // Timer DPC routine; its context is the stream, set in the constructor.
    static void tick(PKDPC, PVOID context, PVOID, PVOID);
    void advance();

    // Strong references taken in the constructor.
    CTestMiniport *m_miniport;
    PPORTWAVERTSTREAM m_port_stream;
    ULONG m_pin;
    // Selects writing a pattern into the buffer (capture) or copying buffer bytes to the log
    // (render) in advance.
    bool m_capture;
    KSSTATE m_state = KSSTATE_STOP;
    // Guards m_position, m_events and the buffer walk shared by GetPosition, the event methods and
    // the DPC.
    KSPIN_LOCK m_lock = 0;
    KTIMER m_timer{};
    KDPC m_dpc{};
    PMDL m_mdl = nullptr;
    PUCHAR m_buffer = nullptr;
    ULONG m_size = 0;
    // 0 means no events, 1 means signal at each wrap, 2 means signal at each wrap and each pass of
    // the buffer midpoint.
    ULONG m_notifications = 0;
    // Byte offset of the next tick's data in the buffer, always below m_size once a buffer exists.
    ULONG m_position = 0;
    // Running frame count passed to the capture pattern so it continues across ticks and wraps.
    ULONGLONG m_frames = 0;
    std::vector<PKEVENT> m_events;
};

class CTestMiniport final : public CUnknown,
                            public IMiniportWaveRT,
                            public IMiniportAudioSignalProcessing,
                            public IPowerNotify {
public:
    DECLARE_STD_UNKNOWN();
    // The constructor and destructor change log().live_miniports so tests can check that every
    // miniport is destroyed.
    explicit CTestMiniport(PUNKNOWN outer) : CUnknown(outer) { ++log().live_miniports; }
    ~CTestMiniport() override
    {
        if (m_port != nullptr) {
            m_port->Release();
        }
        --log().live_miniports;
    }

    // Returns the one static filter shared by every miniport instance.
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *Description) override
    {
        *Description = &g_filter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override;
    // Keeps a reference to the port, released in the destructor.
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT Port) override
    {
        ++log().init_calls;
        m_port = Port;
        m_port->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                           PKSDATAFORMAT DataFormat) override;
    // Asks for a bus-master PCI device description with all other fields zero.
    STDMETHODIMP GetDeviceDescription(PDEVICE_DESCRIPTION Description) override
    {
        std::memset(Description, 0, sizeof(*Description));
        Description->Master = TRUE;
        Description->InterfaceType = PCIBus;
        return STATUS_SUCCESS;
    }
    // Reports a single raw signal-processing mode. A null array or a count below 1 makes it return
    // the required count of 1 with STATUS_BUFFER_TOO_SMALL.
    STDMETHODIMP GetModes(ULONG, GUID *Modes, ULONG *Count) override
    {
        if (Modes == nullptr || *Count < 1) {
            *Count = 1;
            return STATUS_BUFFER_TOO_SMALL;
        }
        Modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
        *Count = 1;
        return STATUS_SUCCESS;
    }
    // Records each device power state in the order received.
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE State) override
    {
        log().power_states.push_back(State.DeviceState);
    }

    // Called from a stream's destructor so that NewStream accepts a new stream of that direction.
    void stream_gone(bool capture) { m_streams[capture ? 1 : 0] = false; }

private:
    PPORTWAVERT m_port = nullptr;
    // One slot per direction, index 0 for render and 1 for capture, set by NewStream while a
    // stream exists.
    bool m_streams[2] = {false, false};
};

STDMETHODIMP CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID *ppv)
{
    // IID_IMiniport and IID_IMiniportWaveRT both map to the IMiniportWaveRT interface; each match
    // adds a reference before returning.
    if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
        *ppv = static_cast<IMiniportWaveRT *>(this);
    } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
        *ppv = static_cast<IMiniportAudioSignalProcessing *>(this);
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *ppv = static_cast<IPowerNotify *>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(iid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CTestMiniport::DataRangeIntersection(ULONG, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength)
{
    // A zero length or a null buffer is a size query: it reports the size of an extensible format
    // and returns STATUS_BUFFER_OVERFLOW.
    if (OutputBufferLength == 0 || ResultantFormat == nullptr) {
        *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto *client = reinterpret_cast<PKSDATARANGE_AUDIO>(DataRange);
    auto *own = reinterpret_cast<PKSDATARANGE_AUDIO>(MatchingDataRange);
    // The client range has to allow at least 2 channels and have a rate range that overlaps the
    // pin's own; client bit depths are not compared.
    if (client->MaximumChannels < 2 || client->MinimumSampleFrequency > own->MaximumSampleFrequency ||
        client->MaximumSampleFrequency < own->MinimumSampleFrequency) {
        return STATUS_NO_MATCH;
    }
    auto *format = static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(ResultantFormat);
    std::memset(format, 0, sizeof(*format));
    // Starts from the pin's own range header, then sets the size to the full format and clears the
    // range flags so the attribute flag is not carried over.
    format->DataFormat = own->DataRange;
    format->DataFormat.FormatSize = sizeof(*format);
    format->DataFormat.Flags = 0;
    WAVEFORMATEXTENSIBLE &wave = format->WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = (WORD)own->MaximumChannels;
    wave.Format.nSamplesPerSec = own->MaximumSampleFrequency;
    wave.Format.wBitsPerSample = (WORD)own->MaximumBitsPerSample;
    // For the ranges here: 2 channels times 16 bits over 8 gives a block of 4 bytes, and 48000
    // times 4 gives 192000 bytes per second.
    wave.Format.nBlockAlign = (WORD)(wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
    // 22 is the number of extension bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    wave.Format.cbSize = 22;
    wave.Samples.wValidBitsPerSample = wave.Format.wBitsPerSample;
    wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format->DataFormat.SampleSize = wave.Format.nBlockAlign;
    *ResultantFormatLength = sizeof(*format);
    return STATUS_SUCCESS;
}

STDMETHODIMP CTestMiniport::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                      BOOLEAN Capture, PKSDATAFORMAT)
{
    // Only one stream per direction may exist at a time; a second request fails until the first
    // stream is destroyed.
    if (m_streams[Capture ? 1 : 0]) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CTestStream *stream = new (NonPagedPoolNx, test_tag) CTestStream(this, PortStream, Pin, Capture != FALSE);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_streams[Capture ? 1 : 0] = true;
    // The caller receives the stream with the single reference added here.
    stream->AddRef();
    *Stream = stream;
    return STATUS_SUCCESS;
}

CTestStream::CTestStream(CTestMiniport *miniport, PPORTWAVERTSTREAM port_stream, ULONG pin, bool capture)
    : CUnknown(nullptr), m_miniport(miniport), m_port_stream(port_stream), m_pin(pin), m_capture(capture)
{
    m_miniport->AddRef();
    m_port_stream->AddRef();
    KeInitializeSpinLock(&m_lock);
    // A notification timer with a DPC lets SetState start a periodic tick that calls advance at
    // DISPATCH_LEVEL.
    KeInitializeTimerEx(&m_timer, NotificationTimer);
    KeInitializeDpc(&m_dpc, tick, this);
    ++log().live_streams;
}

CTestStream::~CTestStream()
{
    // Stops the timer and waits for any queued tick before the buffer is freed, so advance never
    // touches freed memory.
    KeCancelTimer(&m_timer);
    KeFlushQueuedDpcs();
    if (m_mdl != nullptr) {
        FreeAudioBuffer(m_mdl, m_size);
    }
    m_miniport->stream_gone(m_capture);
    m_miniport->Release();
    m_port_stream->Release();
    --log().live_streams;
}

STDMETHODIMP CTestStream::NonDelegatingQueryInterface(REFIID iid, PVOID *ppv)
{
    // IID_IMiniportWaveRTStream and the notification IID both map to the same interface pointer.
    if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) || IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
        *ppv = static_cast<IMiniportWaveRTStreamNotification *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, ppv);
}

// Only neighbouring steps; RUN starts the timer and leaving RUN stops it.
STDMETHODIMP CTestStream::SetState(KSSTATE State)
{
    if (State == m_state) {
        return STATUS_SUCCESS;
    }
    // KSSTATE values run STOP, ACQUIRE, PAUSE, RUN as 0 to 3, so a jump such as STOP to PAUSE
    // fails without being logged.
    if (State != m_state + 1 && State + 1 != m_state) {
        return STATUS_INVALID_PARAMETER;
    }
    log().state_calls.push_back({m_pin, State});
    if (State == KSSTATE_RUN) {
        LARGE_INTEGER due;
        // A negative due time is relative and counted in 100-ns units: if tick_ms were 10, due
        // would be -100000, that is 10 ms, and the period of tick_ms repeats it.
        due.QuadPart = -(LONGLONG)tick_ms * 10000;
        KeSetTimerEx(&m_timer, due, tick_ms, &m_dpc);
    } else if (m_state == KSSTATE_RUN) {
        KeCancelTimer(&m_timer);
        // Waits for a tick already queued, so no advance runs after the stream leaves RUN.
        KeFlushQueuedDpcs();
    }
    // Going from ACQUIRE down to PAUSE starts playback again at offset 0; coming down from RUN
    // keeps the position.
    if (State == KSSTATE_PAUSE && m_state == KSSTATE_ACQUIRE) {
        m_position = 0;
    }
    m_state = State;
    return STATUS_SUCCESS;
}

STDMETHODIMP CTestStream::GetPosition(PKSAUDIO_POSITION Position)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Play and write offsets are the same byte offset, read under the lock because advance changes
    // it at DISPATCH_LEVEL.
    Position->PlayOffset = Position->WriteOffset = m_position;
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP CTestStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL *Mdl, ULONG *ActualSize, ULONG *Offset,
                                              MEMORY_CACHING_TYPE *CacheType)
{
    // A plain allocation asks for no notifications, so advance never signals events for it.
    return AllocateBufferWithNotification(0, RequestedSize, Mdl, ActualSize, Offset, CacheType);
}

STDMETHODIMP CTestStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL *Mdl,
                                                         ULONG *ActualSize, ULONG *Offset,
                                                         MEMORY_CACHING_TYPE *CacheType)
{
    // Rounds down to a whole number of double blocks so each buffer half holds whole frames: if
    // test_block were 4, a request of 1002 gives 1000 and a request of 7 gives 0, which is
    // rejected.
    ULONG size = RequestedSize - RequestedSize % (2 * test_block);
    // Only one buffer per stream; a second allocation fails until FreeAudioBuffer runs.
    if (size == 0 || m_mdl != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PHYSICAL_ADDRESS high;
    // The highest acceptable physical address, which keeps the pages below 4 GiB.
    high.QuadPart = 0xFFFFFFFF;
    PMDL mdl = m_port_stream->AllocatePagesForMdl(high, size);
    if (mdl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID address = m_port_stream->MapAllocatedPages(mdl, MmCached);
    if (address == nullptr) {
        // The pages are given back when mapping fails, so no allocation remains on a failed call.
        m_port_stream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    m_mdl = mdl;
    m_buffer = static_cast<PUCHAR>(address);
    m_size = size;
    m_notifications = NotificationCount;
    *Mdl = mdl;
    *ActualSize = size;
    *Offset = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CTestStream::FreeAudioBuffer(PMDL Mdl, ULONG)
{
    // Ignores a null MDL and any MDL other than the stream's own, so calling it again after the
    // buffer was freed does nothing.
    if (Mdl == nullptr || Mdl != m_mdl) {
        return;
    }
    m_port_stream->UnmapAllocatedPages(m_buffer, m_mdl);
    m_port_stream->FreePagesFromMdl(m_mdl);
    m_mdl = nullptr;
    m_buffer = nullptr;
    m_size = 0;
}

// The event list is changed only under the stream lock so that advance can walk it at
// DISPATCH_LEVEL.
STDMETHODIMP CTestStream::RegisterNotificationEvent(PKEVENT Event)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    for (PKEVENT known : m_events) {
        if (known == Event) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        m_events.push_back(Event);
    } else {
        std::erase(m_events, Event);
    }
    KeReleaseSpinLock(&m_lock, irql);
    return status;
}

STDMETHODIMP CTestStream::UnregisterNotificationEvent(PKEVENT Event)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Removes every copy of the event and fails with STATUS_NOT_FOUND when none was present.
    size_t removed = std::erase(m_events, Event);
    KeReleaseSpinLock(&m_lock, irql);
    return removed != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

void CTestStream::tick(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CTestStream *>(context)->advance(); }

// DISPATCH_LEVEL: moves one tick of audio through the buffer and notifies at each half.
void CTestStream::advance()
{
    KeAcquireSpinLockAtDpcLevel(&m_lock);
    if (m_buffer != nullptr && m_size != 0) {
        // Bytes per tick: frames per tick times bytes per frame, e.g. 48000 Hz at a 10 ms tick is
        // 480 frames; with 4-byte frames that is 1920 bytes.
        ULONG bytes = test_rate * tick_ms / 1000 * test_block;
        ULONG before = m_position;
        for (ULONG done = 0; done < bytes;) {
            // Each pass copies up to the buffer end or the rest of the tick, whichever is smaller,
            // so a tick that crosses the end is split into two passes and the position wraps to 0.
            ULONG span = m_size - m_position < bytes - done ? m_size - m_position : bytes - done;
            PUCHAR part = m_buffer + m_position;
            if (m_capture) {
                sim::wavert_write_pattern(part, m_frames, span / test_block, test_channels, test_bits);
            } else if (log().rendered.size() + span <= log().rendered.capacity()) {
                log().rendered.insert(log().rendered.end(), part, part + span);
            }
            m_frames += span / test_block;
            m_position = (m_position + span) % m_size;
            done += span;
        }
        ULONG half = m_size / 2;
        bool wrapped = m_position < before;
        // With a 3840-byte buffer the half is 1920: moving from 1600 to 2560 crosses the half and
        // signals only with two notifications, while moving from 3200 to 320 wraps and signals
        // with either count.
        bool crossed = m_notifications == 1 ? wrapped
                                            : m_notifications == 2 && (wrapped || (before < half && m_position >= half));
        if (crossed) {
            for (PKEVENT event : m_events) {
                KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_lock);
}

// Port registered by the most recent successful install_subdevice; it holds one reference until
// unregister_subdevice or remove drops it.
PPORT g_port = nullptr;

// The test adapter driver: StartDevice creates the port and miniport and registers them.
NTSTATUS install_subdevice(PDEVICE_OBJECT device, const WCHAR *name)
{
    // Creates a WaveRT port, binds a new miniport to it and registers it under the given name; on
    // any failure the port is released and g_port is left unchanged.
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = nullptr;
    status = create_miniport(&miniport);
    if (NT_SUCCESS(status)) {
        status = port->Init(device, nullptr, miniport, nullptr, nullptr);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
    }
    // The local reference from create_miniport is dropped in every path, whether Init and
    // registration succeeded or not.
    if (miniport != nullptr) {
        miniport->Release();
    }
    if (NT_SUCCESS(status)) {
        g_port = port;
    } else {
        port->Release();
    }
    return status;
}

NTSTATUS start_device(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources)
{
    // The adapter takes no hardware resources: a missing list or one with any entries fails the
    // start.
    if (resources == nullptr || resources->NumberOfEntries() != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Power management is registered only when a test set start_power() before the start request
    // arrives.
    if (start_power() != nullptr) {
        NTSTATUS status = PcRegisterAdapterPowerManagement(start_power(), device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return install_subdevice(device, L"Wave_48000");
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Allows one subdevice per adapter and adds 64 bytes to the device extension portcls needs.
    return PcAddAdapterDevice(driver, pdo, start_device, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE + 64);
}

// The bus driver of the PDO completes every PnP and power request it is sent; it reports a
// removable device.
NTSTATUS bus_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    // Anything but PnP and power completes with the status the IRP already carries.
    NTSTATUS status = irp->IoStatus.Status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) {
        status = STATUS_SUCCESS;
    }
    if (major == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER) {
        const bool system = stack->Parameters.Power.Type == SystemPowerState;
        // System power requests are tagged with system_power_mark so the log tells them apart from
        // device power states.
        log().bus_power_states.push_back((system ? system_power_mark : 0) | stack->Parameters.Power.State.DeviceState);
    }
    if (major == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        stack->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so send
// can read its status and free it itself.
NTSTATUS on_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    UNREFERENCED_PARAMETER(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request built by the caller to the top of the stack and waits for it.
NTSTATUS send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, DEVICE_POWER_STATE state,
             POWER_STATE_TYPE type = DevicePowerState)
{
    // The reference on the top device is released with ObDereferenceObject after the IRP
    // completes.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // PnP requests have to start with STATUS_NOT_SUPPORTED, so a request no driver handles keeps
    // that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State.DeviceState = state;
    }
    // Lives on this stack frame, which stays valid because the call waits for completion before
    // returning.
    DEVICE_CAPABILITIES capabilities = {};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    if (major == IRP_MJ_PNP && minor == IRP_MN_QUERY_CAPABILITIES) {
        next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel, so the wait below always ends.
    IoSetCompletionRoutine(irp, on_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

} // namespace

// Clears all recorded calls and values except live_miniports and live_streams, which track object
// lifetimes across tests.
void miniport_log::reset()
{
    init_calls = 0;
    state_calls.clear();
    power_states.clear();
    bus_power_states.clear();
    rendered.clear();
    // Reserves 1 MiB so advance can append render bytes without reallocating; advance stops
    // appending once this capacity is full.
    rendered.reserve(1 << 20);
    volume[0] = volume[1] = 0;
    mute = 0;
    jack_connected = 1;
}

// One log per process, created on first use and shared by every miniport, stream and handler.
miniport_log &log()
{
    static miniport_log instance;
    return instance;
}

// Returns the IMiniportWaveRT pointer with one reference that the caller owns and has to release.
NTSTATUS create_miniport(PUNKNOWN *unknown)
{
    CTestMiniport *miniport = new (NonPagedPoolNx, test_tag) CTestMiniport(nullptr);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->AddRef();
    *unknown = static_cast<IMiniportWaveRT *>(miniport);
    return STATUS_SUCCESS;
}

// Returns a reference, so a test can read or clear the registered port directly.
PPORT &current_port() { return g_port; }

// Tests store a power-management interface here before start; start_device reads it to decide
// whether to register.
IAdapterPowerManagement *&start_power()
{
    static IAdapterPowerManagement *power = nullptr;
    return power;
}

test_adapter::test_adapter()
{
    m_bus = platform::io_create_driver_object(L"pctestbus", "");
    // Every major function of the bus driver goes to bus_dispatch, which completes the request at
    // the bottom of the stack.
    for (PDRIVER_DISPATCH &entry : m_bus->MajorFunction) {
        entry = bus_dispatch;
    }
    IoCreateDevice(m_bus, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &m_pdo);
    // Clearing DO_DEVICE_INITIALIZING lets other devices attach to the PDO.
    m_pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    platform::device_node fields;
    fields.instance_id = L"USB\\VID_1234&PID_5678\\0001";
    fields.service = L"PCTEST";
    platform::pnp_create_node(m_pdo, fields);
    m_driver = platform::io_create_driver_object(L"PCTEST", "");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PCTEST");
    // Hands add_device to portcls as the AddDevice routine; start() calls it by way of the driver
    // extension.
    PcInitializeAdapterDriver(m_driver, &path, add_device);
}

// remove() returns at once if it already ran, so an explicit remove before destruction is allowed.
test_adapter::~test_adapter() { remove(); }

NTSTATUS test_adapter::start()
{
    // Runs the driver's AddDevice directly against the PDO; on success the new FDO is the device
    // attached to the PDO.
    NTSTATUS status = m_driver->DriverExtension->AddDevice(m_driver, m_pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_fdo = m_pdo->AttachedDevice;
    return send(m_pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, PowerDeviceUnspecified);
}

NTSTATUS test_adapter::send_pnp(UCHAR minor) { return send(m_pdo, IRP_MJ_PNP, minor, PowerDeviceUnspecified); }

NTSTATUS test_adapter::send_power(UCHAR minor, DEVICE_POWER_STATE state)
{
    return send(m_pdo, IRP_MJ_POWER, minor, state);
}

NTSTATUS test_adapter::send_system_power(SYSTEM_POWER_STATE state)
{
    // The system state is passed in the device-state field and told apart by the SystemPowerState
    // type.
    return send(m_pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, static_cast<DEVICE_POWER_STATE>(state), SystemPowerState);
}

NTSTATUS test_adapter::unregister_subdevice()
{
    // Fails with STATUS_NOT_FOUND when no subdevice is registered, including after an earlier
    // unregister.
    if (g_port == nullptr) {
        return STATUS_NOT_FOUND;
    }
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = g_port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void **>(&unregister));
    if (NT_SUCCESS(status)) {
        status = unregister->UnregisterSubdevice(m_fdo, g_port);
        unregister->Release();
    }
    // The port reference is kept when unregistering fails, so a later remove still releases it.
    if (NT_SUCCESS(status)) {
        g_port->Release();
        g_port = nullptr;
    }
    return status;
}

// The FDO is passed as the device to install under the new name; a failed unregister leaves the
// old registration in place.
NTSTATUS test_adapter::rename_subdevice(const WCHAR *name)
{
    NTSTATUS status = unregister_subdevice();
    return NT_SUCCESS(status) ? install_subdevice(m_fdo, name) : status;
}

void test_adapter::remove()
{
    if (m_removed) {
        return;
    }
    m_removed = true;
    // The remove request goes through the stack only when start() attached an FDO.
    if (m_fdo != nullptr) {
        send_pnp(IRP_MN_REMOVE_DEVICE);
        m_fdo = nullptr;
    }
    if (g_port != nullptr) {
        g_port->Release();
        g_port = nullptr;
    }
    // Teardown order: unload the adapter driver, free its object, drop the PnP node, delete the
    // PDO and discard the bus driver.
    m_driver->DriverUnload(m_driver);
    platform::io_unload_driver_object(m_driver);
    platform::pnp_delete_node(m_pdo);
    IoDeleteDevice(m_pdo);
    platform::io_discard_driver_object(m_bus);
}

} // namespace pctest
