// CUSBAudioCL::BuildFilter and FreeFilter: the portcls filter descriptor that mirrors the
// device's AudioControl topology (pins per terminal, nodes per unit control, the connections
// along the render and capture paths).
#include "USBAudioCL.h"
#include "USBAudioFeatureUnit.h"
#include "USBAudioFilter.h"
#include "USBAudioTerminal.h"
#include "UsbAudioPoolTags.h"
#include "UsbAudioTrace.h"
#include "UsbDescriptor.h"

namespace {

// Upper end of the revision 2 clock entity subtypes. Entities from UAC2_AC_CLOCK_SOURCE to this
// value get neither pins nor nodes.
constexpr UCHAR UAC2_AC_CLOCK_MULTIPLIER = 0x0C;

// The GUIDs are written as values: a copy of a GUID object would be a dynamic initialiser, which
// nothing runs in a driver.
const KSDATARANGE BRIDGE_RANGE = {{sizeof(KSDATARANGE), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                   {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                   {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
// The single analog range that every bridge pin points at.
const PKSDATARANGE BRIDGE_RANGES[] = {const_cast<PKSDATARANGE>(&BRIDGE_RANGE)};

struct TERMINAL_NODE_TYPE {
    USHORT TerminalType;
    const GUID *NodeType;
};

// Terminal type to KS node type, used as the category of a bridge pin.
const TERMINAL_NODE_TYPE TERMINAL_NODE_TYPES[] = {
    {0x0201, &KSNODETYPE_MICROPHONE},
    {0x0202, &KSNODETYPE_DESKTOP_MICROPHONE},
    {0x0203, &KSNODETYPE_PERSONAL_MICROPHONE},
    {0x0204, &KSNODETYPE_OMNI_DIRECTIONAL_MICROPHONE},
    {0x0205, &KSNODETYPE_MICROPHONE_ARRAY},
    {0x0206, &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY},
    {0x0301, &KSNODETYPE_SPEAKER},
    {0x0302, &KSNODETYPE_HEADPHONES},
    {0x0303, &KSNODETYPE_HEAD_MOUNTED_DISPLAY_AUDIO},
    {0x0304, &KSNODETYPE_DESKTOP_SPEAKER},
    {0x0305, &KSNODETYPE_ROOM_SPEAKER},
    {0x0306, &KSNODETYPE_COMMUNICATION_SPEAKER},
    {0x0307, &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER},
    {0x0401, &KSNODETYPE_HANDSET},
    {0x0402, &KSNODETYPE_HEADSET},
    {0x0403, &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION},
    {0x0404, &KSNODETYPE_ECHO_SUPPRESSING_SPEAKERPHONE},
    {0x0405, &KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE},
    {0x0501, &KSNODETYPE_PHONE_LINE},
    {0x0502, &KSNODETYPE_TELEPHONE},
    {0x0503, &KSNODETYPE_DOWN_LINE_PHONE},
    {0x0601, &KSNODETYPE_ANALOG_CONNECTOR},
    {0x0602, &KSNODETYPE_DIGITAL_AUDIO_INTERFACE},
    {0x0603, &KSNODETYPE_LINE_CONNECTOR},
    {0x0604, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR},
    {0x0605, &KSNODETYPE_SPDIF_INTERFACE},
    {0x0606, &KSNODETYPE_1394_DA_STREAM},
    {0x0607, &KSNODETYPE_1394_DV_STREAM_SOUNDTRACK},
    {0x0701, &KSNODETYPE_LEVEL_CALIBRATION_NOISE_SOURCE},
    {0x0702, &KSNODETYPE_EQUALIZATION_NOISE},
    {0x0703, &KSNODETYPE_CD_PLAYER},
    {0x0704, &KSNODETYPE_DAT_IO_DIGITAL_AUDIO_TAPE},
    {0x0705, &KSNODETYPE_DCC_IO_DIGITAL_COMPACT_CASSETTE},
    {0x0706, &KSNODETYPE_MINIDISK},
    {0x0707, &KSNODETYPE_ANALOG_TAPE},
    {0x0708, &KSNODETYPE_PHONOGRAPH},
    {0x0709, &KSNODETYPE_VCR_AUDIO},
    {0x070A, &KSNODETYPE_VIDEO_DISC_AUDIO},
    {0x070B, &KSNODETYPE_DVD_AUDIO},
    {0x070C, &KSNODETYPE_TV_TUNER_AUDIO},
    {0x070D, &KSNODETYPE_SATELLITE_RECEIVER_AUDIO},
    {0x070E, &KSNODETYPE_CABLE_TUNER_AUDIO},
    {0x070F, &KSNODETYPE_DSS_AUDIO},
    {0x0710, &KSNODETYPE_RADIO_RECEIVER},
    {0x0711, &KSNODETYPE_RADIO_TRANSMITTER},
    {0x0712, &KSNODETYPE_MULTITRACK_RECORDER},
    {0x0713, &KSNODETYPE_SYNTHESIZER},
};
// Keeps the table's row count fixed at 47.
static_assert(sizeof(TERMINAL_NODE_TYPES) / sizeof(TERMINAL_NODE_TYPES[0]) == 47);

// Feature-unit controls in node creation order; bass, mid, treble and bass boost share one
// tone node, made at the position of the first of them.
constexpr ULONG FU_TONE = 2;
// Controls here are the class control selector minus 1, and the order gives the order of a feature
// unit's nodes. Controls 3, 4 and 8 have no entry of their own and are folded into the tone node
// at slot 2.
const ULONG FEATURE_NODE_ORDER[] = {0, 1, FU_TONE, 5, 6, 7, 9, 10, 11, 12, 13, 14};
// A tone node is made when any one of these four controls is present.
const ULONG TONE_CONTROLS[] = {2, 3, 4, 8};

// Controls without a matching KS node type, such as 10 through 14, become device-specific nodes.
const GUID *FeatureNodeType(ULONG control)
{
    switch (control) {
    case 0:
        return &KSNODETYPE_MUTE;
    case 1:
        return &KSNODETYPE_VOLUME;
    case FU_TONE:
        return &KSNODETYPE_TONE;
    case 5:
        return &KSNODETYPE_EQUALIZER;
    case 6:
        return &KSNODETYPE_AGC;
    case 7:
        return &KSNODETYPE_DELAY;
    case 9:
        return &KSNODETYPE_LOUDNESS;
    default:
        return &KSNODETYPE_DEV_SPECIFIC;
    }
}

// Linear search. A terminal type not in the table gives a null category.
const GUID *TerminalCategory(USHORT terminalType)
{
    for (const TERMINAL_NODE_TYPE &row : TERMINAL_NODE_TYPES) {
        if (row.TerminalType == terminalType) {
            return row.NodeType;
        }
    }
    return nullptr;
}

BOOLEAN IsTerminal(UCHAR subtype)
{
    return subtype == UAC_AC_INPUT_TERMINAL || subtype == UAC_AC_OUTPUT_TERMINAL;
}

// An element on a path: a pin or a node index, tagged.
constexpr ULONG NODE_BIT = 0x80000000u;

// An ordered signal path of pins and nodes with room for every element of the filter.
struct SIGNAL_PATH {
    // Storage comes from BuildFilter. InsertAt does no bounds check, so the buffer must already
    // hold room for every element the path can get.
    PULONG Items;
    ULONG Count;

    // Shifts the tail one slot right; position may equal Count to append. For example, [p0, p1]
    // with InsertAt(1, x) becomes [p0, x, p1].
    VOID InsertAt(ULONG position, ULONG item)
    {
        for (ULONG i = Count; i > position; --i) {
            Items[i] = Items[i - 1];
        }
        Items[position] = item;
        ++Count;
    }
};

// A feature unit has a control when any channel's bmaControls marks it (readable in revision 2).
BOOLEAN FeatureHasControl(CUSBAudioEntity *unit, ULONG control)
{
    // Checks with the read mode, so under revision 2 a control that is present but not readable
    // makes no node.
    return static_cast<CUSBAudioFeatureUnit *>(unit)->HasControlOnAnyChannel(control);
}

} // namespace

// Frees the three blocks and clears the fields, so a second call, or a call on a filter left
// zeroed by a failed build, does nothing.
VOID CUSBAudioCL::FreeFilter(PPCFILTER_DESCRIPTOR filter)
{
    if (filter == nullptr) {
        return;
    }
    if (filter->Pins != nullptr) {
        ExFreePoolWithTag(const_cast<PCPIN_DESCRIPTOR *>(filter->Pins), USBAUDIO_TAG);
    }
    if (filter->Nodes != nullptr) {
        ExFreePoolWithTag(const_cast<PCNODE_DESCRIPTOR *>(filter->Nodes), USBAUDIO_TAG);
    }
    if (filter->Connections != nullptr) {
        ExFreePoolWithTag(const_cast<PCCONNECTION_DESCRIPTOR *>(filter->Connections), USBAUDIO_TAG);
    }
    filter->Pins = nullptr;
    filter->PinCount = 0;
    filter->Nodes = nullptr;
    filter->NodeCount = 0;
    filter->Connections = nullptr;
    filter->ConnectionCount = 0;
}

// Counts pins and nodes, allocates the arrays, and fills pins in entity order, building the
// capture and render paths. It then adds nodes, threads unit nodes and converters into those
// paths, and turns each adjacent pair on a path into one connection.
NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR filter, const USBAUDIO_FILTER_AUTOMATION *automation)
{
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A failure return leaves the filter zeroed, and FreeFilter accepts it that way.
    RtlZeroMemory(filter, sizeof(*filter));
    // The ranges come first: a filter whose streaming pin has no ranges is no filter, and a
    // failure here returns before any of the filter's own blocks exist, so that a caller that
    // sees a failure has nothing to free. Ranges already built stay with their record.
    USB_STREAMING_INTERFACE *records[] = {m_pRender, m_pCapture};
    for (USB_STREAMING_INTERFACE *record : records) {
        if (record == nullptr) {
            continue;
        }
        NTSTATUS rangeStatus = BuildDataRanges(record);
        if (!NT_SUCCESS(rangeStatus)) {
            return rangeStatus;
        }
    }

    // This counting pass must use the same skip rules and control checks as the fill passes below;
    // the ASSERT after the node pass relies on that.
    ULONG pinCount = 0;
    ULONG nodeCount = 0;
    BOOLEAN capturePin = FALSE;
    BOOLEAN renderPin = FALSE;
    for (CUSBAudioEntity *entity = m_pEntities; entity != nullptr; entity = entity->m_pNext) {
        UCHAR subtype = entity->GetSubtype();
        if (IsTerminal(subtype)) {
            ++pinCount;
            // Render covers a streaming input (host to device) and a non-streaming output. Capture
            // covers the other two cases. For example, a microphone input gives input TRUE,
            // streaming FALSE, so it is capture. A speaker output gives FALSE == FALSE, so it is
            // render.
            BOOLEAN streaming = static_cast<CUSBAudioTerminal *>(entity)->GetTerminalType() == UAC_TERMINAL_USB_STREAMING;
            BOOLEAN input = subtype == UAC_AC_INPUT_TERMINAL;
            (input == streaming ? renderPin : capturePin) = TRUE;
        } else if (m_IsUac2 && subtype >= UAC2_AC_CLOCK_SOURCE && subtype <= UAC2_AC_CLOCK_MULTIPLIER) {
            continue;
        } else if (subtype == UAC_AC_FEATURE_UNIT) {
            for (ULONG control : FEATURE_NODE_ORDER) {
                BOOLEAN present = FeatureHasControl(entity, control);
                for (ULONG i = 0; control == FU_TONE && !present && i < 4; ++i) {
                    present = FeatureHasControl(entity, TONE_CONTROLS[i]);
                }
                nodeCount += present ? 1 : 0;
            }
        } else {
            ++nodeCount;
        }
    }
    // One ADC node for capture and one DAC node for render, each only when that direction has a
    // pin.
    nodeCount += (capturePin ? 1 : 0) + (renderPin ? 1 : 0);

    NTSTATUS status = STATUS_SUCCESS;
    auto pins = static_cast<USBAUDIO_PIN_ELEMENT *>(
        ExAllocatePoolWithTag(PoolType(), (pinCount != 0 ? pinCount : 1) * sizeof(USBAUDIO_PIN_ELEMENT), USBAUDIO_TAG));
    auto nodes = static_cast<USBAUDIO_NODE_ELEMENT *>(ExAllocatePoolWithTag(
        PoolType(), (nodeCount != 0 ? nodeCount : 1) * sizeof(USBAUDIO_NODE_ELEMENT), USBAUDIO_TAG));
    ULONG elements = pinCount + nodeCount;
    // One scratch block holds both paths, each with elements + 1 slots: capture at offset 0,
    // render at elements + 1.
    auto pathItems = static_cast<PULONG>(ExAllocatePoolWithTag(PoolType(), 2 * (elements + 1) * sizeof(ULONG), USBAUDIO_TAG));
    // Each pin and node lands on at most one path, so both paths together hold at most elements
    // items. A path of k items gives k - 1 connections, so elements entries are enough.
    auto connections = static_cast<PCCONNECTION_DESCRIPTOR *>(ExAllocatePoolWithTag(
        PoolType(), (elements != 0 ? elements : 1) * sizeof(PCCONNECTION_DESCRIPTOR), USBAUDIO_TAG));
    if (pins == nullptr || nodes == nullptr || pathItems == nullptr || connections == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // The filter now owns the arrays. Nulling the locals keeps the cleanup below from freeing
    // them.
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(pins, (pinCount != 0 ? pinCount : 1) * sizeof(USBAUDIO_PIN_ELEMENT));
        RtlZeroMemory(nodes, (nodeCount != 0 ? nodeCount : 1) * sizeof(USBAUDIO_NODE_ELEMENT));
        filter->Version = 0;
        filter->AutomationTable = automation != nullptr ? automation->Filter : nullptr;
        filter->PinSize = sizeof(USBAUDIO_PIN_ELEMENT);
        filter->PinCount = pinCount;
        filter->Pins = &pins[0].Descriptor;
        filter->NodeSize = sizeof(USBAUDIO_NODE_ELEMENT);
        filter->NodeCount = nodeCount;
        filter->Nodes = &nodes[0].Descriptor;
        filter->Connections = connections;
        pins = nullptr;
        nodes = nullptr;
        connections = nullptr;
    }
    // Any block that was allocated is freed. pathItems never went to the filter, so it is freed
    // here too.
    if (!NT_SUCCESS(status)) {
        if (pins != nullptr) {
            ExFreePoolWithTag(pins, USBAUDIO_TAG);
        }
        if (nodes != nullptr) {
            ExFreePoolWithTag(nodes, USBAUDIO_TAG);
        }
        if (connections != nullptr) {
            ExFreePoolWithTag(connections, USBAUDIO_TAG);
        }
        if (pathItems != nullptr) {
            ExFreePoolWithTag(pathItems, USBAUDIO_TAG);
        }
        return status;
    }

    // Gets back the element arrays the descriptor pointers were taken from.
    auto pinArray = reinterpret_cast<USBAUDIO_PIN_ELEMENT *>(const_cast<PCPIN_DESCRIPTOR *>(filter->Pins));
    auto nodeArray = reinterpret_cast<USBAUDIO_NODE_ELEMENT *>(const_cast<PCNODE_DESCRIPTOR *>(filter->Nodes));
    SIGNAL_PATH capture = {pathItems, 0};
    SIGNAL_PATH render = {pathItems + elements + 1, 0};
    SIGNAL_PATH *paths[] = {&capture, &render};

    // Pins, in entity order. Fronts and ends are collected apart and joined after.
    ULONG captureFront = 0;
    // Fronts grow at the start of a path and ends are appended. Each path then reads as sources,
    // then sinks: capture is bridge inputs then streaming output, and render is streaming inputs
    // then bridge outputs.
    ULONG renderFront = 0;
    ULONG pin = 0;
    for (CUSBAudioEntity *entity = m_pEntities; entity != nullptr; entity = entity->m_pNext) {
        UCHAR subtype = entity->GetSubtype();
        if (!IsTerminal(subtype)) {
            continue;
        }
        auto terminal = static_cast<CUSBAudioTerminal *>(entity);
        BOOLEAN input = subtype == UAC_AC_INPUT_TERMINAL;
        USBAUDIO_PIN_ELEMENT &element = pinArray[pin];
        KSPIN_DESCRIPTOR &ks = element.Descriptor.KsPinDescriptor;
        element.Terminal = terminal;
        element.Index = pin;
        element.IsNode = FALSE;
        ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        if (terminal->GetTerminalType() == UAC_TERMINAL_USB_STREAMING) {
            // The streaming input terminal receives data from the host, so it uses the render
            // record; the streaming output terminal uses capture.
            USB_STREAMING_INTERFACE *record = input ? m_pRender : m_pCapture;
            element.Descriptor.MaxGlobalInstanceCount = 1;
            element.Descriptor.MaxFilterInstanceCount = 1;
            element.Descriptor.MinFilterInstanceCount = 0;
            ks.Communication = KSPIN_COMMUNICATION_SINK;
            ks.Category = &KSCATEGORY_AUDIO;
            // Without a record or built ranges the pin keeps zero data ranges.
            if (record != nullptr && record->DataRangeEntries != nullptr) {
                ks.DataRangesCount = record->DataRangeEntryCount;
                ks.DataRanges = record->DataRangeEntries;
            }
            // The streaming input starts the render path; the streaming output ends capture.
            if (input) {
                element.Path = USBAUDIO_PATH_RENDER;
                render.InsertAt(renderFront++, pin);
            } else {
                element.Path = USBAUDIO_PATH_CAPTURE;
                capture.InsertAt(capture.Count, pin);
            }
        } else {
            ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
            ks.DataRangesCount = 1;
            ks.DataRanges = BRIDGE_RANGES;
            // Types not in the table leave the category null.
            ks.Category = TerminalCategory(terminal->GetTerminalType());
            if (input) {
                element.Path = USBAUDIO_PATH_CAPTURE;
                capture.InsertAt(captureFront++, pin);
            } else {
                element.Path = USBAUDIO_PATH_RENDER;
                render.InsertAt(render.Count, pin);
            }
        }
        ++pin;
    }

    // Nodes: the converters first, then each unit's nodes in entity order.
    ULONG node = 0;
    // MAXULONG marks a converter that was not made.
    ULONG adc = MAXULONG;
    ULONG dac = MAXULONG;
    // Fills the next node slot. For feature nodes, kind is the control number, and kinds 0 and 1
    // pick the mute and volume automation tables. Other kinds get none.
    auto addNode = [&](CUSBAudioEntity *entity, ULONG kind, const GUID *type) {
        USBAUDIO_NODE_ELEMENT &element = nodeArray[node];
        element.Entity = entity;
        element.Index = node;
        element.IsNode = TRUE;
        element.Kind = kind;
        element.Descriptor.Type = type;
        if (automation != nullptr && kind == 0) {
            element.Descriptor.AutomationTable = automation->MuteNode;
        } else if (automation != nullptr && kind == 1) {
            element.Descriptor.AutomationTable = automation->VolumeNode;
        }
        ++node;
    };
    // Converters are made first, so they hold the lowest node indices: 0 and 1 when both exist.
    if (capturePin) {
        adc = node;
        addNode(nullptr, USBAUDIO_NODE_ADC, &KSNODETYPE_ADC);
    }
    if (renderPin) {
        dac = node;
        addNode(nullptr, USBAUDIO_NODE_DAC, &KSNODETYPE_DAC);
    }
    for (CUSBAudioEntity *entity = m_pEntities; entity != nullptr; entity = entity->m_pNext) {
        UCHAR subtype = entity->GetSubtype();
        if (IsTerminal(subtype) || (m_IsUac2 && subtype >= UAC2_AC_CLOCK_SOURCE && subtype <= UAC2_AC_CLOCK_MULTIPLIER)) {
            continue;
        }
        if (subtype != UAC_AC_FEATURE_UNIT) {
            addNode(entity, USBAUDIO_NODE_UNIT, &KSNODETYPE_DEV_SPECIFIC);
            continue;
        }
        for (ULONG control : FEATURE_NODE_ORDER) {
            BOOLEAN present = FeatureHasControl(entity, control);
            for (ULONG i = 0; control == FU_TONE && !present && i < 4; ++i) {
                present = FeatureHasControl(entity, TONE_CONTROLS[i]);
            }
            if (present) {
                addNode(entity, control, FeatureNodeType(control));
            }
        }
    }
    // The fill pass and the counting pass agree only if both apply the same tests.
    ASSERT(node == nodeCount);

    // Each unit node goes right after the first element fed to it: capture path first, each
    // from its front, never past the last element.
    auto entityOf = [&](ULONG item) -> CUSBAudioEntity * {
        return (item & NODE_BIT) != 0 ? nodeArray[item & ~NODE_BIT].Entity : pinArray[item].Terminal;
    };
    // A unit node goes after the first element whose ID equals its first source, on capture before
    // render. Nodes are taken in index order, so a unit fed by a later-indexed unit stays off the
    // paths. Nodes of one feature unit all go right after the same source, so a later one lands
    // before earlier ones: mute then volume gives source, volume, mute.
    for (ULONG n = 0; n < nodeCount; ++n) {
        CUSBAudioEntity *unit = nodeArray[n].Entity;
        if (unit == nullptr) {
            continue;
        }
        LONG source = unit->GetSourceID(0);
        BOOLEAN placed = FALSE;
        for (SIGNAL_PATH *path : paths) {
            // i + 1 < Count never matches the last element, so nothing is inserted after a path's
            // sink. Once placed is set, the other path is not scanned either.
            for (ULONG i = 0; !placed && i + 1 < path->Count; ++i) {
                CUSBAudioEntity *entity = entityOf(path->Items[i]);
                if (entity != nullptr && source >= 0 && static_cast<LONG>(entity->GetID()) == source) {
                    path->InsertAt(i + 1, n | NODE_BIT);
                    nodeArray[n].Path = path == &capture ? USBAUDIO_PATH_CAPTURE : USBAUDIO_PATH_RENDER;
                    placed = TRUE;
                }
            }
        }
    }
    // One converter per path: the ADC after the last bridge input pin (wherever the unit nodes
    // placed it), the DAC before the first bridge output pin. A second insertion of the same
    // node would tie the path into a loop.
    if (adc != MAXULONG && captureFront != 0) {
        // With capture [mic, volume, streaming] the last bridge pin is at 0, so after is 1 and the
        // path becomes [mic, ADC, volume, streaming].
        ULONG after = 0;
        for (ULONG i = 0; i < capture.Count; ++i) {
            ULONG item = capture.Items[i];
            if ((item & NODE_BIT) == 0 && pinArray[item].Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
                after = i + 1;
            }
        }
        capture.InsertAt(after, adc | NODE_BIT);
        nodeArray[adc].Path = USBAUDIO_PATH_CAPTURE;
    }
    // With no bridge output pin on render, the DAC is inserted nowhere and gets no connections.
    if (dac != MAXULONG) {
        for (ULONG i = 0; i < render.Count; ++i) {
            ULONG item = render.Items[i];
            if ((item & NODE_BIT) == 0 && pinArray[item].Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
                render.InsertAt(i, dac | NODE_BIT);
                nodeArray[dac].Path = USBAUDIO_PATH_RENDER;
                break;
            }
        }
    }

    // A node is entered through pin 1 and left through pin 0. A filter pin is written as
    // PCFILTER_NODE with its pin index.
    ULONG connectionCount = 0;
    auto connectionArray = const_cast<PCCONNECTION_DESCRIPTOR *>(filter->Connections);
    for (SIGNAL_PATH *path : paths) {
        for (ULONG i = 0; i + 1 < path->Count; ++i) {
            ULONG from = path->Items[i];
            ULONG to = path->Items[i + 1];
            PCCONNECTION_DESCRIPTOR &c = connectionArray[connectionCount++];
            c.FromNode = (from & NODE_BIT) != 0 ? from & ~NODE_BIT : PCFILTER_NODE;
            c.FromNodePin = (from & NODE_BIT) != 0 ? 0 : from;
            c.ToNode = (to & NODE_BIT) != 0 ? to & ~NODE_BIT : PCFILTER_NODE;
            c.ToNodePin = (to & NODE_BIT) != 0 ? 1 : to;
        }
    }
    filter->ConnectionCount = connectionCount;
    // The paths are only scratch; the connections now hold everything built from them.
    ExFreePoolWithTag(pathItems, USBAUDIO_TAG);
    return STATUS_SUCCESS;
}
