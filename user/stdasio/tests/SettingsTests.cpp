// OVSETTINGS key handling: creation with defaults, the older buffer-size conversion, values of
// hostile types and sizes, save, and the change mask.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <memory>
#include <string>
#include <sim/machine.h>
#include "Settings.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_machine = std::make_unique<sim::machine>();
        // Fills every byte with 0xCC, so a member that load never writes keeps that pattern
        // instead of a zero that could pass for a default.
        memset(&m_record, 0xCC, sizeof(m_record));
    }
    void TearDown() override { m_machine.reset(); }

    // Creates the key under HKCU in the 64-bit view if it is missing; a failure is only an EXPECT,
    // so the helper still returns, with a null key.
    static HKEY openKey(REGSAM access = KEY_READ | KEY_WRITE)
    {
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, nullptr, 0,
                                                 access | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        return key;
    }
    static void setValue(LPCWSTR name, DWORD type, const void *data, DWORD bytes)
    {
        HKEY key = openKey();
        // As an ASSERT in a void helper, a failure ends only this helper, not the calling test.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), bytes));
        RegCloseKey(key);
    }
    static void setDword(LPCWSTR name, DWORD value) { setValue(name, REG_DWORD, &value, sizeof(value)); }
    static void setText(LPCWSTR name, const std::wstring &text)
    {
        // The byte count includes the terminator, as stored REG_SZ text normally does.
        setValue(name, REG_SZ, text.c_str(), (DWORD)((text.size() + 1) * sizeof(WCHAR)));
    }
    // The stored value's type and bytes; type REG_NONE when it is missing.
    static std::pair<DWORD, std::string> stored(LPCWSTR name)
    {
        // A missing key, a missing value and a value over the 2048-byte buffer, which the query
        // refuses with ERROR_MORE_DATA, all read back as REG_NONE with no bytes.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
            return {REG_NONE, {}};
        }
        BYTE data[2048] = {};
        DWORD type = REG_NONE;
        DWORD size = sizeof(data);
        const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data, &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            return {REG_NONE, {}};
        }
        // size now holds the bytes actually returned, so the string keeps exactly the stored
        // bytes, terminator included.
        return {type, std::string(reinterpret_cast<const char *>(data), size)};
    }
    static DWORD storedDword(LPCWSTR name)
    {
        const auto value = stored(name);
        EXPECT_EQ(value.first, (DWORD)REG_DWORD) << "value " << std::string(name, name + wcslen(name));
        DWORD result = 0;
        // Copies at most four bytes, so a short or missing value reads as a partial number or 0
        // without reading past the string.
        memcpy(&result, value.second.data(), std::min(sizeof(result), value.second.size()));
        return result;
    }

    std::unique_ptr<sim::machine> m_machine;
    OVSETTINGS m_settings;
    OVSETTINGSRECORD m_record;
};

TEST_F(SettingsTest, MissingKeyIsCreatedWithDefaultsAndRead)
{
    // With no key at all, load creates it with defaults and fills the record from what it wrote.
    ASSERT_TRUE(m_settings.load(&m_record));
    EXPECT_EQ(m_record.presence, 0x8000u | 0x1F);
    EXPECT_EQ(m_record.bufferSize, 512u);
    EXPECT_EQ(m_record.lock, 0);
    EXPECT_EQ(m_record.notify, 0);
    EXPECT_EQ(m_record.samplingRate, 44100u);
    EXPECT_EQ(m_record.selected[0], L'\0');
    // The empty default text is stored as its terminator alone, so selectedBytes is one WCHAR, 2
    // bytes.
    EXPECT_EQ(m_record.selectedBytes, sizeof(WCHAR));

    EXPECT_EQ(storedDword(L"buffer_size,2"), 512u);
    // lock and notify are stored as one-byte REG_BINARY values, not as DWORDs.
    EXPECT_EQ(stored(L"lock"), std::make_pair((DWORD)REG_BINARY, std::string(1, '\0')));
    EXPECT_EQ(stored(L"notify"), std::make_pair((DWORD)REG_BINARY, std::string(1, '\0')));
    EXPECT_EQ(storedDword(L"sampling_rate"), 44100u);
    EXPECT_EQ(stored(L"selected"), std::make_pair((DWORD)REG_SZ, std::string(sizeof(WCHAR), '\0')));
    // Defaults are written only under the newer name; no older buffer_size value is created.
    EXPECT_EQ(stored(L"buffer_size").first, (DWORD)REG_NONE);
}

TEST_F(SettingsTest, CreateDefaultsLeavesAnExistingKeyAlone)
{
    // Writing one value creates the key, which is enough for createDefaults to add nothing.
    setDword(L"sampling_rate", 48000);
    ASSERT_TRUE(m_settings.createDefaults());
    EXPECT_EQ(storedDword(L"sampling_rate"), 48000u);
    EXPECT_EQ(stored(L"buffer_size,2").first, (DWORD)REG_NONE);
}

TEST_F(SettingsTest, OlderBufferSizeAloneIsConvertedAndSavedWithTheRecord)
{
    setDword(L"buffer_size", 80);
    // These members are what the key lacks, so they are what the conversion saves alongside the
    // converted size.
    m_record.lock = 1;
    m_record.notify = 0;
    m_record.samplingRate = 48000;
    wcscpy(m_record.selected, L"KEY");
    ASSERT_TRUE(m_settings.load(&m_record));
    // Only the mask bit seen whenever the older buffer_size exists is set; none of the five values
    // was in the key.
    EXPECT_EQ(m_record.presence, 0x8000u | 0x20);
    EXPECT_EQ(m_record.bufferSize, 512u);
    EXPECT_EQ(storedDword(L"buffer_size,2"), 512u);
    // The older value is left in place after conversion, not deleted.
    EXPECT_EQ(storedDword(L"buffer_size"), 80u);
    // The other four as the record stood, since the key had none of them.
    EXPECT_EQ(stored(L"lock"), std::make_pair((DWORD)REG_BINARY, std::string(1, '\1')));
    EXPECT_EQ(storedDword(L"sampling_rate"), 48000u);
    const auto selected = stored(L"selected");
    EXPECT_EQ(selected.first, (DWORD)REG_SZ);
    // "KEY" is 3 characters plus the terminator: 4 WCHARs, 8 bytes.
    EXPECT_EQ(selected.second.size(), 4 * sizeof(WCHAR));
}

// A converted size outside 64..4096 frames is clamped into it before it is saved: a size of 0
// would make every createBuffers fail. One below the range becomes 144 frames, the smallest
// that streams sound at both rates.
TEST_F(SettingsTest, OlderBufferSizeConversionRows)
{
    const struct {
        DWORD older;
        DWORD converted;
    } rows[] = {{80, 512}, {25, 128}, {10, 64}, {9, 144}, {0, 144}, {640, 4096}, {650, 4096}, {0xFFFFFFFF, 4096}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.older);
        HKEY key = openKey();
        // Deleting the newer value makes each row convert again; otherwise the value saved by the
        // previous row would win.
        RegDeleteValueW(key, L"buffer_size,2");
        RegCloseKey(key);
        setDword(L"buffer_size", row.older);
        ASSERT_TRUE(m_settings.load(&m_record));
        EXPECT_EQ(m_record.bufferSize, row.converted);
        EXPECT_EQ(storedDword(L"buffer_size,2"), row.converted);
    }
}

TEST_F(SettingsTest, StoredBufferSizeIsClampedIntoItsRangeWithoutBeingRewritten)
{
    const struct {
        DWORD stored;
        DWORD loaded;
    } rows[] = {{0, 144}, {63, 144}, {64, 64}, {512, 512}, {4096, 4096}, {4097, 4096}, {0xFFFFFFFF, 4096}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.stored);
        setDword(L"buffer_size,2", row.stored);
        ASSERT_TRUE(m_settings.load(&m_record));
        EXPECT_EQ(m_record.bufferSize, row.loaded);
        // The presence bit stays set when the size had to be clamped, and the stored number is not
        // rewritten.
        EXPECT_NE(m_record.presence & 0x1, 0u);
        EXPECT_EQ(storedDword(L"buffer_size,2"), row.stored);
    }
}

TEST_F(SettingsTest, NewerBufferSizeWinsAndNothingIsWritten)
{
    setDword(L"buffer_size", 80);
    setDword(L"buffer_size,2", 256);
    ASSERT_TRUE(m_settings.load(&m_record));
    // With both names present the newer one is used, 256, while the mask still records the older
    // one; since nothing is saved, lock and selected stay absent.
    EXPECT_EQ(m_record.presence, 0x8000u | 0x20 | 0x1);
    EXPECT_EQ(m_record.bufferSize, 256u);
    EXPECT_EQ(stored(L"lock").first, (DWORD)REG_NONE);
    EXPECT_EQ(stored(L"selected").first, (DWORD)REG_NONE);
}

// A value of another type or size never changes its member, so a half-written number cannot
// reach the driver.
TEST_F(SettingsTest, ValuesOfWrongTypeOrSizeKeepTheMember)
{
    setDword(L"lock", 1);                             // one byte expected
    const BYTE shortSize[2] = {0x00, 0x01};           // REG_DWORD of two bytes
    setValue(L"buffer_size,2", REG_DWORD, shortSize, sizeof(shortSize));
    const DWORD binaryRate = 48000;                   // right size, wrong type
    setValue(L"sampling_rate", REG_BINARY, &binaryRate, sizeof(binaryRate));
    const BYTE longNotify[4] = {1, 1, 1, 1};
    setValue(L"notify", REG_BINARY, longNotify, sizeof(longNotify));
    // A DWORD is the wrong type for the selected text.
    setDword(L"selected", 7);

    m_record.bufferSize = 1024;
    m_record.lock = 0x5A;
    m_record.notify = 0x5B;
    m_record.samplingRate = 44100;
    wcscpy(m_record.selected, L"PREVIOUS");
    ASSERT_TRUE(m_settings.load(&m_record));
    // Every value was rejected, so no member bit is set besides 0x8000.
    EXPECT_EQ(m_record.presence, 0x8000u);
    EXPECT_EQ(m_record.bufferSize, 1024u);
    EXPECT_EQ(m_record.lock, 0x5A);
    EXPECT_EQ(m_record.notify, 0x5B);
    EXPECT_EQ(m_record.samplingRate, 44100u);
    EXPECT_STREQ(m_record.selected, L"PREVIOUS");
    // No older value: nothing is written back.
    EXPECT_EQ(storedDword(L"lock"), 1u);
}

TEST_F(SettingsTest, SelectedIsReadUpToOneDeviceKey)
{
    // The longest text accepted is one character short of the read limit, leaving room for the
    // terminator.
    const std::wstring longest(OV_SELECTED_READ_CHARS - 1, L'K');
    setText(L"selected", longest);
    wcscpy(m_record.selected, L"PREVIOUS");
    ASSERT_TRUE(m_settings.load(&m_record));
    EXPECT_NE(m_record.presence & 0x10, 0u);
    EXPECT_EQ(std::wstring(m_record.selected), longest);
    // selectedBytes counts the terminator: OV_SELECTED_READ_CHARS WCHARs.
    EXPECT_EQ(m_record.selectedBytes, OV_SELECTED_READ_CHARS * sizeof(WCHAR));

    const std::wstring huge(OV_SELECTED_CHARS * 4, L'H');
    setText(L"selected", huge);
    // Text far over the limit is refused: its bit clears and the previous text stays.
    ASSERT_TRUE(m_settings.load(&m_record));
    EXPECT_EQ(m_record.presence & 0x10, 0u);
    EXPECT_EQ(std::wstring(m_record.selected), longest);

    // Exactly the read limit with no room for a terminator.
    const std::wstring unterminated(OV_SELECTED_READ_CHARS, L'U');
    setValue(L"selected", REG_SZ, unterminated.c_str(), (DWORD)(unterminated.size() * sizeof(WCHAR)));
    ASSERT_TRUE(m_settings.load(&m_record));
    EXPECT_EQ(m_record.presence & 0x10, 0u);
    EXPECT_EQ(std::wstring(m_record.selected), longest);
}

// Text stored without its terminator ends where the stored text ends, not where an earlier,
// longer value ended.
TEST_F(SettingsTest, SelectedWithoutTerminatorIsCutAtItsLength)
{
    // Pre-filled with a longer text, so a load that copied only the stored bytes would leave
    // "XYCDEFGH".
    wcscpy(m_record.selected, L"ABCDEFGH");
    const WCHAR text[2] = {L'X', L'Y'};
    setValue(L"selected", REG_SZ, text, sizeof(text));
    ASSERT_TRUE(m_settings.load(&m_record));
    EXPECT_STREQ(m_record.selected, L"XY");
    // selectedBytes is the 4 stored bytes, not counting the terminator added on load.
    EXPECT_EQ(m_record.selectedBytes, sizeof(text));
}

TEST_F(SettingsTest, SaveWritesTheFiveValuesOnlyIntoAnExistingKey)
{
    OVSETTINGSRECORD record = OvDefaultSettings;
    record.bufferSize = 128;
    record.lock = 1;
    record.notify = 1;
    record.samplingRate = 48000;
    wcscpy(record.selected, L"USB\\VID_1234&PID_5678\\1");
    // With no key, save fails and does not create one.
    EXPECT_FALSE(m_settings.save(&record));
    EXPECT_EQ(stored(L"buffer_size,2").first, (DWORD)REG_NONE);

    // Creating the empty key is all save needs to write the five values.
    HKEY key = openKey();
    RegCloseKey(key);
    ASSERT_TRUE(m_settings.save(&record));
    EXPECT_EQ(storedDword(L"buffer_size,2"), 128u);
    EXPECT_EQ(stored(L"lock"), std::make_pair((DWORD)REG_BINARY, std::string(1, '\1')));
    EXPECT_EQ(stored(L"notify"), std::make_pair((DWORD)REG_BINARY, std::string(1, '\1')));
    EXPECT_EQ(storedDword(L"sampling_rate"), 48000u);
    const auto selected = stored(L"selected");
    EXPECT_EQ(selected.first, (DWORD)REG_SZ);
    // The text is saved with its terminator.
    EXPECT_EQ(selected.second.size(), (wcslen(record.selected) + 1) * sizeof(WCHAR));

    OVSETTINGSRECORD reread = OvDefaultSettings;
    ASSERT_TRUE(m_settings.load(&reread));
    EXPECT_EQ(reread.presence, 0x8000u | 0x1F);
    EXPECT_EQ(reread.bufferSize, 128u);
    EXPECT_EQ(reread.samplingRate, 48000u);
    EXPECT_STREQ(reread.selected, record.selected);
}

} // namespace
