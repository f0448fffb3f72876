// The static description of the "Wave" filter: a capture and a render streaming pin, each with
// its bridge pin, the ADC and DAC nodes between them, the data ranges of 16-bit stereo PCM at
// 44100 to 48000 Hz, and the filter's component identifier.
#include <string.h>
#include "MiniportWaveCyclic.h"

namespace {

// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
const GUID kCaptureStreamName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {9FF41AC7-49A2-4CB3-9F72-CF7E84C40D88}
const GUID kCaptureBridgeName = {0x9FF41AC7, 0x49A2, 0x4CB3, {0x9F, 0x72, 0xCF, 0x7E, 0x84, 0xC4, 0x0D, 0x88}};
// {50382A18-5B26-4D3F-A8AC-4B9E10437CD6}
const GUID kRenderBridgeName = {0x50382A18, 0x5B26, 0x4D3F, {0xA8, 0xAC, 0x4B, 0x9E, 0x10, 0x43, 0x7C, 0xD6}};

// The component identifier's GUIDs.
// {D5A47FA8-6D98-11D1-A21A-00A0C9223196}
const GUID kManufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {7F9A48F5-2205-43A4-B413-1650C6072146}
const GUID kProduct = {0x7F9A48F5, 0x2205, 0x43A4, {0xB4, 0x13, 0x16, 0x50, 0xC6, 0x07, 0x21, 0x46}};
// {CBE1D1C9-1118-47CB-9556-F132D944E16F}
const GUID kComponentName = {0xCBE1D1C9, 0x1118, 0x47CB, {0x95, 0x56, 0xF1, 0x32, 0xD9, 0x44, 0xE1, 0x6F}};

// The ranges' GUIDs are written as values: a copy of a GUID object would be a dynamic
// initialiser, which nothing runs in a driver.
KSDATARANGE_AUDIO g_StreamRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
    2,
    16,
    16,
    44100,
    48000,
};

// Bridge pins carry analog audio with no format specifier, so the range is a bare KSDATARANGE with
// no channel, bit or rate fields, and its FormatSize is the size of that plain structure.
KSDATARANGE g_BridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                              {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                              {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

// The audio range begins with a KSDATARANGE header, so its address can stand in a list of plain
// ranges; the header's FormatSize of sizeof(KSDATARANGE_AUDIO) tells a reader that channel, bit
// and rate fields follow.
const PKSDATARANGE g_StreamRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_StreamRange)};
// Each pin below states a range count of 1 and points at one of these one-entry arrays.
const PKSDATARANGE g_BridgeRanges[] = {&g_BridgeRange};

// A pin's position in this table is its pin ID, and the connections name pins through the
// STD_PIN_* constants, so those values must equal these positions. Streaming pins allow one
// instance each; bridge pins allow none, since they only describe the analog ends. The render
// stream pin has no name GUID.
const PCPIN_DESCRIPTOR g_Pins[] = {
    // capture stream
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, g_StreamRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      &kCaptureStreamName, {0}}},
    // capture bridge
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, g_BridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_LINE_CONNECTOR, &kCaptureBridgeName, {0}}},
    // render stream
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, g_StreamRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    // render bridge
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, g_BridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      &kRenderBridgeName, {0}}},
};
// STD_PIN_COUNT is also the pin count in the filter descriptor, so this ties the table's length to
// it.
static_assert(sizeof(g_Pins) / sizeof(g_Pins[0]) == STD_PIN_COUNT, "four pins");

// Node IDs are indices into g_Nodes, so the order of these values must match the order of that
// table.
enum : ULONG { kNodeAdc = 0, kNodeDac = 1, kNodeCount = 2 };

// Neither node has an automation table or a name; they only place an ADC and a DAC in the
// topology.
const PCNODE_DESCRIPTOR g_Nodes[] = {
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
    {0, nullptr, &KSNODETYPE_DAC, nullptr},
};
static_assert(sizeof(g_Nodes) / sizeof(g_Nodes[0]) == kNodeCount, "ADC and DAC");

// Each entry runs from node and pin to node and pin; PCFILTER_NODE means a pin of the filter
// itself. On a node, pin 1 is the input and pin 0 the output, giving capture bridge to ADC to
// capture stream, and render stream to DAC to render bridge.
const PCCONNECTION_DESCRIPTOR g_Connections[] = {
    {PCFILTER_NODE, STD_PIN_CAPTURE_BRIDGE, kNodeAdc, 1},
    {kNodeAdc, 0, PCFILTER_NODE, STD_PIN_CAPTURE_STREAM},
    {PCFILTER_NODE, STD_PIN_RENDER_STREAM, kNodeDac, 1},
    {kNodeDac, 0, PCFILTER_NODE, STD_PIN_RENDER_BRIDGE},
};
static_assert(sizeof(g_Connections) / sizeof(g_Connections[0]) == 4, "two paths of two connections");

// The filter answers a single property, the component identifier, for GET and BASICSUPPORT only; a
// SET reaches the handler's last return.
const PCPROPERTY_ITEM g_FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandlerStdComponentId},
};
static_assert(sizeof(g_FilterProperties) / sizeof(g_FilterProperties[0]) == 1, "component ID only");
// The macro builds the automation table from the property array and takes its entry count from the
// array's size.
DEFINE_PCAUTOMATION_TABLE_PROP(g_FilterAutomation, g_FilterProperties);

} // namespace

// The node and pin counts come from the same constants the static assertions check, and the
// connection count from the array's size; the filter lists no categories.
const PCFILTER_DESCRIPTOR g_StdWaveFilter = {
    0,
    &g_FilterAutomation,
    sizeof(PCPIN_DESCRIPTOR),
    STD_PIN_COUNT,
    g_Pins,
    sizeof(PCNODE_DESCRIPTOR),
    kNodeCount,
    g_Nodes,
    sizeof(g_Connections) / sizeof(g_Connections[0]),
    g_Connections,
    0,
    nullptr,
};

// BASICSUPPORT: a full description, the access flags alone, or too small. GET: the size for an
// empty value buffer, the identifier for exactly its size, anything else refused.
NTSTATUS PropertyHandlerStdComponentId(PPCPROPERTY_REQUEST Request)
{
    // A null request is refused before any field is read.
    if (Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both BASICSUPPORT answers report these same access flags.
    const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    // BASICSUPPORT is tested before GET, so a verb that carries both bits gets the description.
    // The zeroed description has no member lists, and a DescriptionSize equal to the structure's
    // size says that nothing follows it.
    if ((Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION) && Request->Value != nullptr) {
            KSPROPERTY_DESCRIPTION description;
            memset(&description, 0, sizeof(description));
            description.AccessFlags = access;
            description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
            memcpy(Request->Value, &description, sizeof(description));
            Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize >= sizeof(ULONG) && Request->Value != nullptr) {
            memcpy(Request->Value, &access, sizeof(access));
            Request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        // A null Value, or a buffer smaller than a ULONG, gets a size of 0 and
        // STATUS_BUFFER_TOO_SMALL.
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((Request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        // An empty value buffer is a size query: the required size is returned together with
        // STATUS_BUFFER_OVERFLOW.
        if (Request->ValueSize == 0) {
            Request->ValueSize = sizeof(KSCOMPONENTID);
            return STATUS_BUFFER_OVERFLOW;
        }
        // Only an exact size is served, so a buffer larger than KSCOMPONENTID is refused as well.
        // ValueSize is left unchanged because it already equals the size written.
        if (Request->ValueSize == sizeof(KSCOMPONENTID) && Request->Value != nullptr) {
            KSCOMPONENTID id;
            memset(&id, 0, sizeof(id));
            id.Manufacturer = kManufacturer;
            id.Product = kProduct;
            id.Component = GUID_NULL;
            id.Name = kComponentName;
            id.Version = 1;
            id.Revision = 0;
            memcpy(Request->Value, &id, sizeof(id));
            return STATUS_SUCCESS;
        }
        // Any other size, or a null Value with a non-zero size, gets a size of 0 and
        // STATUS_INVALID_PARAMETER.
        Request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // Reached by a SET or by any verb that carries neither bit.
    return STATUS_INVALID_DEVICE_REQUEST;
}
