// The entity base (allocation, ID, bounded name formatting), the dummy entity and the
// processing unit.
#include "USBAudioEntity.h"
#include "UsbAudioPoolTags.h"
#include "UsbAudioTrace.h"
#include "UsbDescriptor.h"

// Takes memory from the caller's pool under the caller's tag and zeroes it, so members that no
// constructor sets start at zero. Because the operator is noexcept, a null return makes the
// new-expression give null without running a constructor, and callers must check for that.
void *CUSBAudioEntity::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    void *p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr) {
        RtlZeroMemory(p, size);
    }
    return p;
}

// Frees under USBAUDIO_TAG whatever tag operator new was given, so entities are to be allocated
// with that tag.
void CUSBAudioEntity::operator delete(void *p)
{
    if (p != nullptr) {
        ExFreePoolWithTag(p, USBAUDIO_TAG);
    }
}

// Only the pointer to the descriptor is kept. Every getter reads its bytes later, so the
// descriptor memory must outlive the entity.
CUSBAudioEntity::CUSBAudioEntity(const UCHAR *descriptor, CUSBAudioCL *owner)
    : m_pNext(nullptr), m_pDescriptor(descriptor), m_pAudio(owner)
{
}

CUSBAudioEntity::~CUSBAudioEntity() = default;

void CUSBAudioEntity::Dump()
{
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEVICE, "entity: bLength %u type 0x%02X subtype 0x%02X id %u\n",
                UsbDescByte(m_pDescriptor, 0), UsbDescByte(m_pDescriptor, 1), UsbDescByte(m_pDescriptor, 2),
                UsbDescByte(m_pDescriptor, 3));
}

// Byte 3 of an AudioControl terminal or unit descriptor is its terminal or unit ID.
UCHAR CUSBAudioEntity::GetID()
{
    return UsbDescByte(m_pDescriptor, 3);
}

// Byte 2 is the descriptor subtype, which tells terminals, feature units and the other entities
// apart.
UCHAR CUSBAudioEntity::GetSubtype() const
{
    return UsbDescByte(m_pDescriptor, 2);
}

// Builds "prefix(id)" in a local buffer and copies as much as fits, always NUL-terminated. For
// example, "Feature" with ID 12 gives "Feature(12)", 11 characters. With size 8 the caller gets
// "Feature" and STATUS_BUFFER_OVERFLOW.
NTSTATUS CUSBAudioEntity::FormatName(PCSTR prefix, PCHAR buffer, SIZE_T size)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (buffer == nullptr || size == 0 || size > 0x7FFFFFFF) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "entity %u: no name into %llu bytes\n", GetID(),
                    (ULONGLONG)(buffer == nullptr ? 0 : size));
        status = STATUS_INVALID_PARAMETER;
    } else {
        CHAR text[32];
        SIZE_T length = 0;
        // Stops the prefix at 26 characters, leaving 6 of the 32 bytes for '(', at most three
        // digits of a UCHAR ID and ')'.
        for (PCSTR p = prefix; *p != '\0' && length < sizeof(text) - 6; ++p) {
            text[length++] = *p;
        }
        text[length++] = '(';
        ULONG id = GetID();
        CHAR digits[3];
        SIZE_T digitCount = 0;
        // The do-while writes "0" for ID 0. Digits come out lowest first and are reversed by the
        // loop below.
        do {
            digits[digitCount++] = static_cast<CHAR>('0' + id % 10);
            id /= 10;
        } while (id != 0);
        while (digitCount != 0) {
            text[length++] = digits[--digitCount];
        }
        text[length++] = ')';
        // size is at least 1 here, so size - 1 does not wrap, and it keeps one byte for the
        // terminator.
        SIZE_T copy = length < size - 1 ? length : size - 1;
        RtlCopyMemory(buffer, text, copy);
        buffer[copy] = '\0';
        if (copy < length) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "entity %u: name cut to %llu bytes\n", GetID(),
                        (ULONGLONG)size);
            status = STATUS_BUFFER_OVERFLOW;
        }
    }
    return status;
}

NTSTATUS CUSBAudioDummyEntity::Init()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "unit %u of subtype %u\n", GetID(), GetSubtype());
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioDummyEntity::GetName(PCHAR buffer, SIZE_T size)
{
    return FormatName("Dummy", buffer, size);
}

// -1 means no source. BuildFilter places a node only when the source is 0 or more, so a node made
// for this entity stays on neither path.
LONG CUSBAudioDummyEntity::GetSourceID(ULONG index)
{
    return -1;
}

NTSTATUS CUSBAudioProcessingUnit::Init()
{
    // Expected on every start of such a device, and no fault of it: the unit is left out.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "processing unit %u is not supported\n", GetID());
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioProcessingUnit::GetName(PCHAR buffer, SIZE_T size)
{
    return FormatName("Processing", buffer, size);
}

// No source, as for the dummy entity.
LONG CUSBAudioProcessingUnit::GetSourceID(ULONG index)
{
    return -1;
}
