// Declarations that Windows' driver headers have and the MinGW-w64 toolchain's lack, with the
// values Windows documents, and repairs of five faults of the toolchain's headers. The Windows build
// includes this header ahead of every source of the kernel drivers. Each macro stands under
// #ifndef, so that a toolchain that has it keeps its own; each type stands under a guard macro
// of the kind the toolchain's headers put around such blocks.
#pragma once

// Every GUID a driver's sources declare with DEFINE_GUID is also defined there, as a selectable
// constant that the linker keeps once; the kernel-streaming GUIDs come from libksguid.
#ifndef INITGUID
#define INITGUID
#endif

// The driver kit's build defines WINNT; the toolchain's evntrace.h declares the trace levels
// only where it is defined.
#ifndef WINNT
#define WINNT 1
#endif

// Repair: in an unoptimised build the toolchain's headers leave out the bodies of inline
// functions that Windows' headers always have inline (ntstrsafe.h's string functions among
// them), so that nothing would define them in a driver.
#ifdef __NO_INLINE__
#undef __NO_INLINE__
#endif

// Repair: wdm.h defines these two inline functions itself after including intrin.h, which
// defines them as well; marking intrin.h's as defined keeps one of each.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif

#include <wdm.h>

// Repair: since Windows 8 the priority of MmGetSystemAddressForMdlSafe is a ULONG that may
// carry MdlMappingNoExecute; the toolchain's macro passes it on as an MM_PAGE_PRIORITY.
#undef MmGetSystemAddressForMdlSafe
#define MmGetSystemAddressForMdlSafe(_Mdl, _Priority)                                            \
    (((_Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))                \
         ? (_Mdl)->MappedSystemVa                                                                \
         : (PVOID)MmMapLockedPagesSpecifyCache((_Mdl), KernelMode, MmCached, NULL, FALSE,        \
                                               (MM_PAGE_PRIORITY)(_Priority)))

// Repair: Windows' UNREFERENCED_PARAMETER names its argument without assigning to it, so that
// it takes a const reference too.
#undef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// Pool and MDL mapping flags of Windows 8 and later.
#ifndef POOL_NX_ALLOCATION
#define POOL_NX_ALLOCATION 512
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// winnt.h's declaration specifiers, which the COM declarations of punknown.h use; GCC has no
// novtable, so it is empty as in the toolchain's winnt.h.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __declspec(nothrow)
#endif

// winnt.h's TCHAR, which ksmedia.h uses; a driver is built without UNICODE.
#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
typedef CHAR TCHAR, *PTCHAR;
#endif

// The real-time audio records of the WaveRT stream's hardware latency and registers (ksmedia.h),
// which portcls.h's WaveRT interfaces take.
#ifndef _KSRTAUDIO_HWLATENCY_
#define _KSRTAUDIO_HWLATENCY_
typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
#endif
#ifndef _KSRTAUDIO_HWREGISTER_
#define _KSRTAUDIO_HWREGISTER_
typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
#endif
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12 && sizeof(KSRTAUDIO_HWREGISTER) == 40, "Windows' layouts");

#include <portcls.h>

// Repair: the toolchain's usbdlib.h declares the USBD library's functions without C linkage.
#ifdef __cplusplus
extern "C" {
#include <usb.h>
#include <usbdlib.h>
}
#else
#include <usb.h>
#include <usbdlib.h>
#endif

// A data format with an extensible wave format (ksmedia.h).
#ifndef _KSDATAFORMAT_WAVEFORMATEXTENSIBLE_
#define _KSDATAFORMAT_WAVEFORMATEXTENSIBLE_
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#endif
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "Windows' layout");

// The jack-description property set (ksmedia.h); its records are the toolchain's own.
#ifndef KSPROPSETID_Jack
DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
#define KSPROPSETID_Jack KSPROPSETID_Jack
typedef enum {
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2 = 2,
    KSPROPERTY_JACK_SINK_INFO = 3,
} KSPROPERTY_JACK;
#endif
#ifndef JACKDESC2_PRESENCE_DETECT_CAPABILITY
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001
#endif
#ifndef JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY
#define JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY 0x00000002
#endif

// Audio signal-processing modes (ksmedia.h): the data-range attribute that names a pin's mode,
// and the raw mode.
#ifndef KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9,
            0x84, 0x01);
#define KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE
#endif
#ifndef AUDIO_SIGNALPROCESSINGMODE_RAW
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);
#define AUDIO_SIGNALPROCESSINGMODE_RAW AUDIO_SIGNALPROCESSINGMODE_RAW
#endif

// The miniport interface that reports a pin's signal-processing modes (portcls.h).
#ifndef _IMiniportAudioSignalProcessing_
#define _IMiniportAudioSignalProcessing_
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59,
            0x49, 0x89);
#undef INTERFACE
#define INTERFACE IMiniportAudioSignalProcessing
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID, PVOID *) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetModes)(THIS_ ULONG Pin, GUID *SignalProcessingModes, ULONG *NumSignalProcessingModes)
        PURE;
};
#undef INTERFACE
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;
#endif
