// The feature unit entity: per-channel mute and volume controls of both class revisions.
#pragma once
#include "USBAudioEntity.h"

constexpr ULONG UAC_FU_MUTE = 0;
constexpr ULONG UAC_FU_VOLUME = 1;
constexpr ULONG UAC_FU_MODE_READ = 1;
constexpr ULONG UAC_FU_MODE_WRITE = 2;
constexpr UCHAR UAC_FU_DIRECTION_GET = 0x80;
constexpr UCHAR UAC_FU_DIRECTION_SET = 0x00;

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Init() override;
    NTSTATUS GetName(PCHAR buffer, SIZE_T size) override;
    LONG GetSourceID(ULONG index) override;

    // Logical channels including the master channel 0; 0 for a descriptor without controls.
    ULONG GetChannelCount();
    // control: the control selector - 1 (UAC_FU_MUTE, UAC_FU_VOLUME, the tone and other
    // controls after them); mode: UAC_FU_MODE_READ or UAC_FU_MODE_WRITE (revision 1 controls
    // have one bit for both).
    BOOLEAN HasControl(ULONG channel, ULONG control, ULONG mode);
    BOOLEAN HasControlOnAnyChannel(ULONG control);
    // Sends one mute or volume request (direction UAC_FU_DIRECTION_GET or _SET). Combinations
    // the class revision does not define, and absent controls, give STATUS_NOT_SUPPORTED.
    // PASSIVE_LEVEL.
    NTSTATUS Request(ULONG channel, ULONG control, UCHAR direction, UCHAR request, PVOID buffer, ULONG length);

    CUSBAudioEntity *GetSource() const { return m_pSource; }

    // What the driver last set on the unit (the volume of channels below
    // FEATURE_UNIT_REMEMBERED_CHANNELS, the mute), kept for CUSBAudioCL::RestoreControls when
    // the device comes back from a power loss with its power-on values.
    static constexpr ULONG FEATURE_UNIT_REMEMBERED_CHANNELS = 32;
    void RememberVolume(ULONG channel, SHORT value)
    {
        if (channel < FEATURE_UNIT_REMEMBERED_CHANNELS) {
            // Property requests of several channels may come at once.
            m_RememberedVolume[channel] = value;
            InterlockedOr(&m_RememberedVolumeMask, static_cast<LONG>(1UL << channel));
        }
    }
    BOOLEAN GetRememberedVolume(ULONG channel, PSHORT value) const
    {
        if (channel >= FEATURE_UNIT_REMEMBERED_CHANNELS ||
            (static_cast<ULONG>(m_RememberedVolumeMask) & (1UL << channel)) == 0) {
            return FALSE;
        }
        *value = m_RememberedVolume[channel];
        return TRUE;
    }
    void RememberMute(UCHAR value)
    {
        m_RememberedMute = value;
        m_MuteRemembered = TRUE;
    }
    BOOLEAN GetRememberedMute(PUCHAR value) const
    {
        *value = m_RememberedMute;
        return m_MuteRemembered;
    }

private:
    CUSBAudioEntity *m_pSource = nullptr;
    SHORT m_RememberedVolume[FEATURE_UNIT_REMEMBERED_CHANNELS] = {};
    volatile LONG m_RememberedVolumeMask = 0;
    UCHAR m_RememberedMute = 0;
    BOOLEAN m_MuteRemembered = FALSE;
};
