// Input and output terminals: clock and source resolution, controls and connector state.
#include "USBAudioTerminal.h"
#include "USBAudioCL.h"
#include "USBAudioClock.h"
#include "UsbAudioTrace.h"
#include "UsbDescriptor.h"

namespace {

// Highest control index HasControl accepts for an input terminal; a larger index is reported with
// a warning and never read from the controls bitmap. Output terminals use 4.
constexpr ULONG IT_LAST_CONTROL = 5;
constexpr ULONG OT_LAST_CONTROL = 4;
// Control index of the connector in the controls bitmap, so its two-bit field sits at bits 2 and
// 3.
constexpr ULONG TE_CONNECTOR = 1;
constexpr UCHAR TE_CONNECTOR_CONTROL = 0x02;
// Size of the GET CUR answer buffer; only its first byte is read.
constexpr ULONG CONNECTOR_ANSWER_LENGTH = 6;

} // namespace

// lastControl bounds HasControl. clockOffset and controlsOffset are byte offsets into the
// descriptor of the clock-source ID and of the controls word, and are read only on a UAC2 device.
CUSBAudioTerminal::CUSBAudioTerminal(const UCHAR *descriptor, CUSBAudioCL *owner, ULONG lastControl,
                                     ULONG clockOffset, ULONG controlsOffset)
    : CUSBAudioEntity(descriptor, owner), m_pClock(nullptr), m_LastControl(lastControl), m_ClockOffset(clockOffset),
      m_ControlsOffset(controlsOffset)
{
}

// On UAC1 there is nothing to resolve, so it succeeds and m_pClock stays null. On UAC2 the clock
// must already be findable through the owner, or the terminal fails with STATUS_NOT_SUPPORTED.
NTSTATUS CUSBAudioTerminal::ResolveClock()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_pAudio->IsUac2()) {
        m_pClock = m_pAudio->FindClock(UsbDescByte(m_pDescriptor, m_ClockOffset));
        if (m_pClock == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "terminal %u: clock %u not found\n",
                        GetID(), UsbDescByte(m_pDescriptor, m_ClockOffset));
            status = STATUS_NOT_SUPPORTED;
        }
    }
    return status;
}

LONG CUSBAudioTerminal::GetClockSourceID()
{
    // -1 means the terminal names no clock, as on UAC1.
    return m_pAudio->IsUac2() ? UsbDescByte(m_pDescriptor, m_ClockOffset) : -1;
}

ULONG CUSBAudioTerminal::GetControls()
{
    // Returning 0 on UAC1 makes HasControl report every control as absent.
    return m_pAudio->IsUac2() ? UsbDescWord(m_pDescriptor, m_ControlsOffset) : 0;
}

BOOLEAN CUSBAudioTerminal::HasControl(ULONG control)
{
    BOOLEAN present = FALSE;
    if (control > m_LastControl) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "terminal %u: no control %lu\n", GetID(), control);
    } else {
        // Each control has two bits. For example, controls word 0x000C gives field 3 for control
        // 1, which counts as present. Field 2 is rejected, and 1 and 3 both count as present
        // because only bit 0 is tested.
        ULONG field = (GetControls() >> (2 * control)) & 3;
        if (field == 2) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "terminal %u: control %lu field is invalid\n",
                        GetID(), control);
        } else {
            present = (field & 1) != 0;
        }
    }
    return present;
}

LONG CUSBAudioTerminal::GetConnectorState()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "terminal %u\n", GetID());
    // -1 means unknown, either because there is no connector control or because the request
    // failed. Otherwise it is 1 for connected and 0 for not.
    LONG state = -1;
    if (HasControl(TE_CONNECTOR)) {
        UCHAR answer[CONNECTOR_ANSWER_LENGTH] = {};
        NTSTATUS status = m_pAudio->ClassRequest(UAC_REQTYPE_GET, UAC2_REQUEST_CUR, TE_CONNECTOR_CONTROL, 0, GetID(),
                                                 sizeof(answer), answer, nullptr);
        if (status == STATUS_SUCCESS) {
            state = answer[0] != 0 ? 1 : 0;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "terminal %u: connector request failed 0x%08X\n",
                        GetID(), status);
        }
    }
    return state;
}

USHORT CUSBAudioTerminal::GetTerminalType()
{
    USHORT type = UAC_TERMINAL_UNDEFINED;
    if (m_pDescriptor == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "terminal without a descriptor\n");
    } else {
        // Offset 4 is wTerminalType in USB audio terminal descriptors.
        type = UsbDescWord(m_pDescriptor, 4);
    }
    return type;
}

// For the UAC2 input terminal descriptor, offset 7 is bCSourceID and offset 14 is bmControls.
CUSBAudioInputTerminal::CUSBAudioInputTerminal(const UCHAR *descriptor, CUSBAudioCL *owner)
    : CUSBAudioTerminal(descriptor, owner, IT_LAST_CONTROL, 7, 14)
{
}

NTSTATUS CUSBAudioInputTerminal::Init()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "input terminal %u\n", GetID());
    // An input terminal has no source, so its setup is only the clock lookup.
    return ResolveClock();
}

NTSTATUS CUSBAudioInputTerminal::GetName(PCHAR buffer, SIZE_T size)
{
    return FormatName("IT", buffer, size);
}

LONG CUSBAudioInputTerminal::GetSourceID(ULONG index)
{
    // An input terminal takes no upstream entity, so every index gives -1.
    return -1;
}

// For the UAC2 output terminal, offset 8 is bCSourceID, offset 9 is bmControls, and offset 7 holds
// bSourceID.
CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(const UCHAR *descriptor, CUSBAudioCL *owner)
    : CUSBAudioTerminal(descriptor, owner, OT_LAST_CONTROL, 8, 9), m_pSource(nullptr)
{
}

NTSTATUS CUSBAudioOutputTerminal::Init()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "output terminal %u\n", GetID());
    // The clock is resolved whatever became of the source: a streaming terminal's rates come
    // from it alone.
    NTSTATUS status = ResolveClock();
    m_pSource = m_pAudio->FindEntity(UsbDescByte(m_pDescriptor, 7));
    if (m_pSource == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "output terminal %u: source %u not found\n",
                    GetID(), UsbDescByte(m_pDescriptor, 7));
        // A missing source overrides a successful clock lookup; either failure returns
        // STATUS_NOT_SUPPORTED.
        status = STATUS_NOT_SUPPORTED;
    }
    return status;
}

NTSTATUS CUSBAudioOutputTerminal::GetName(PCHAR buffer, SIZE_T size)
{
    return FormatName("OT", buffer, size);
}

LONG CUSBAudioOutputTerminal::GetSourceID(ULONG index)
{
    // The index is ignored because an output terminal has exactly one source byte.
    return UsbDescByte(m_pDescriptor, 7);
}
