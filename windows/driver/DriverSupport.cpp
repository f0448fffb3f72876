// What a kernel driver of the Windows build links beside its own code: the members of the
// driver kit's CUnknown, the global delete operators that the compiler's deleting destructors
// call, and the kit's run-time check of the Windows version. A driver has no C++ run-time
// library, so nothing else may be needed.
#include <ntddk.h>
#include <new>
#include <stdunk.h>

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_ref_count(0), m_outer_unknown(pUnknownOuter)
{
    // Not aggregated, the object's IUnknown calls go to its own non-delegating unknown, whose
    // three methods sit where IUnknown's do.
    if (m_outer_unknown == NULL) {
        m_outer_unknown = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this));
    }
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_ref_count));
}

// The last release deletes the object; the count is set to one first, so that a reference taken
// and dropped by the destructor does not delete it again.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_ref_count);
    if (count == 0) {
        m_ref_count = 1;
        delete this;
    }
    return static_cast<ULONG>(count);
}

// Answers IUnknown only; an object answers its own interfaces first and calls this last.
STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID *ppVoid)
{
    if (ppVoid == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(rIID, IID_IUnknown)) {
        *ppVoid = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Every object of a driver comes from the pool, through the kit's placement operators new.
void operator delete(void *p, size_t) noexcept
{
    if (p != NULL) {
        ExFreePool(p);
    }
}

void operator delete(void *p, size_t, std::align_val_t) noexcept
{
    if (p != NULL) {
        ExFreePool(p);
    }
}

// The kit's RtlIsNtDdiVersionAvailable for drivers that also load on systems before Windows 8,
// whose kernel does not export it: compares the version asked for with the running system's.
// PASSIVE_LEVEL.
extern "C" BOOLEAN WdmlibRtlIsNtDdiVersionAvailable(ULONG Version)
{
    RTL_OSVERSIONINFOEXW info;
    RtlZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    if (!NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)))) {
        return FALSE;
    }
    ULONG running = (info.dwMajorVersion << 24) | (info.dwMinorVersion << 16) |
                    (static_cast<ULONG>(info.wServicePackMajor) << 8);
    return Version <= running ? TRUE : FALSE;
}
