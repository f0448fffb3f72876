// Package installation steps of the main job.
#include "package_install.h"
#include <CmnRegUtil.h>
#include <RegUtil2.h>
#include <cwchar>
#include <objbase.h>
#include <platform/device_install.h>
#include <platform/win32_system.h>
#include <sim/asio_host.h>
#include <sim/device_setup.h>
#include <windows.h>
#include "AsioDriverIds.h"

namespace ovmrun {

namespace {

// Each offer gives its manufacturer as its provider too and points at the same INF path; the rank
// is passed through unchanged.
platform::driver_candidate candidate(const char *description, const char *manufacturer, DWORD rank)
{
    platform::driver_candidate driver;
    driver.description = description;
    driver.manufacturer = manufacturer;
    driver.provider = manufacturer;
    driver.inf_path = "C:\\Windows\\INF\\oem7.inf";
    driver.rank = rank;
    return driver;
}

std::string narrow_name(const wchar_t *text)
{
    std::string out;
    for (; *text != L'\0'; ++text) {
        out.push_back(*text < 0x80 ? (char)*text : '?');
    }
    return out;
}

// Prints eight upper-case hex digits after 0x, so E_FAIL gives "0x80004005"; the cast makes the
// value match %X.
std::string hresult_text(HRESULT hr)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)hr);
    return text;
}

} // namespace

void install_kernel_driver(sim::machine &machine)
{
    machine.install_driver(async_hardware_id, "ovmlsaau", L"OVMLSAAU");
}

setup_outcome run_device_setup(const std::wstring &instance_id)
{
    setup_outcome outcome;
    const sim::device_setup_result result =
        sim::run_device_setup(instance_id,
                              {candidate("USB Audio 2.0 Device", "(Generic USB Audio)", 0x00FF0000),
                               candidate("Orvan Marla Series Async Audio", "Orvan", 0x00FF2001)},
                              {L"ovmlsacoinstaller.dll", "CoInstallerEntryPoint"});
    // A non-zero error is reported first, even when an index was also set; otherwise chosen must
    // fall inside drivers, so -1 or an index past the end gives the no-driver message instead of a
    // read outside the vector.
    if (result.error != 0) {
        outcome.detail = "device setup failed with error " + std::to_string(result.error);
    } else if (result.chosen < 0 || result.chosen >= (int)result.drivers.size()) {
        outcome.detail = "device setup chose no driver";
    } else {
        outcome.chosen = result.drivers[result.chosen].description;
        outcome.ok = true;
    }
    return outcome;
}

namespace {

// The order matters: the module path is registered before the load by bare file name,
// DllRegisterServer runs while the module is loaded, and only after it succeeds is the ASIO list
// read in the given view (wow64_32 true for the 32-bit one); ok is set only when a listed name
// equals driver_name exactly.
registration_outcome register_module(const wchar_t *file_name, const wchar_t *windows_path,
                                     const std::wstring &driver_name, bool wow64_32)
{
    registration_outcome outcome;
    const std::string file = narrow_name(file_name);
    platform::module_register_path(file_name, windows_path);
    HMODULE module = LoadLibraryW(file_name);
    if (module == nullptr) {
        outcome.detail = file + " could not be loaded: error " + std::to_string(GetLastError());
        return outcome;
    }
    typedef HRESULT(STDAPICALLTYPE * register_entry)();
    auto entry = reinterpret_cast<register_entry>(GetProcAddress(module, "DllRegisterServer"));
    // The entry is called before FreeLibrary because its address is valid only while the module is
    // loaded; E_FAIL merely fills hr when there is no entry, a case the next check reports by
    // name.
    const HRESULT hr = entry != nullptr ? entry() : E_FAIL;
    FreeLibrary(module);
    if (entry == nullptr) {
        outcome.detail = file + " exports no DllRegisterServer";
        return outcome;
    }
    if (hr != S_OK) {
        outcome.detail = "DllRegisterServer returned " + hresult_text(hr);
        return outcome;
    }
    for (const sim::asio_driver_entry &entry_found : sim::asio_enumerate_drivers(wow64_32)) {
        if (entry_found.name == driver_name) {
            outcome.ok = true;
            return outcome;
        }
    }
    outcome.detail = "the driver registered itself but SOFTWARE\\ASIO does not list it";
    return outcome;
}

} // namespace

registration_outcome register_asio_driver()
{
    return register_module(QEL_ASIO_MODULE_FILE_NAME, asio_module_path, QEL_ASIO_DRIVER_NAME, false);
}

registration_outcome register_standard_asio_driver()
{
    return register_module(L"ovmlsaso.dll", standard_asio_module_path, standard_asio_driver_name, true);
}

// Creates the per-user key in the 64-bit view if missing; && stops at the first failed write, so
// the rate is not written when the buffer size fails, and the key is closed on every path after
// opening.
bool store_standard_settings(uint32_t rate, uint32_t buffer_frames)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Orvan\\Marla Series ASIO", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD frames = buffer_frames;
    const DWORD stored_rate = rate;
    const bool written =
        RegSetValueExW(key, L"buffer_size,2", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&frames), sizeof(frames)) ==
            ERROR_SUCCESS &&
        RegSetValueExW(key, L"sampling_rate", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&stored_rate),
                       sizeof(stored_rate)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

bool store_settings(uint32_t rate, uint32_t buffer_index)
{
    CmnRegUtil settings;
    DWORD index = buffer_index;
    DWORD stored_rate = rate;
    // The first reader creates the key with its defaults; the values are then written over them.
    DWORD probe = 0;
    // The read's result is ignored; both writes must then return REGUTIL_OK, and the rate is not
    // tried when the index fails.
    settings.GetValue(REGVAL_SAMPLING_RATE, &probe, sizeof(probe));
    return settings.SetValue(REGVAL_BUFFER_SIZE_INDEX, &index, sizeof(index)) == REGUTIL_OK &&
           settings.SetValue(REGVAL_SAMPLING_RATE, &stored_rate, sizeof(stored_rate)) == REGUTIL_OK;
}

namespace {
const WCHAR standard_settings_key[] = L"SOFTWARE\\Orvan\\Marla Series ASIO";
} // namespace

bool store_selected(bool standard, const std::wstring &device)
{
    if (!standard) {
        CRegUtil2 settings;
        DWORD probe = 0;
        // The asynchronous driver's choice goes through CRegUtil2 after the same priming read as
        // store_settings; the standard driver's goes to its own key below.
        settings.GetValue(REGVAL_SAMPLING_RATE, &probe, sizeof(probe));
        return settings.SetSelected(device.c_str()) == REGUTIL_OK;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, standard_settings_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The byte count includes the terminating null: a 20-character device string is stored as (20
    // + 1) * 2 = 42 bytes.
    const bool written = RegSetValueExW(key, L"selected", 0, REG_SZ, reinterpret_cast<const BYTE *>(device.c_str()),
                                        (DWORD)((device.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

std::wstring stored_selected(bool standard)
{
    // The buffer starts zeroed, so when GetSelected writes nothing the result is empty.
    WCHAR text[256] = {};
    if (!standard) {
        CRegUtil2 settings;
        settings.GetSelected(text, 256);
        return text;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, standard_settings_key, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    // The query may fill at most 510 of the 512 bytes, which keeps the last WCHAR zero so the text
    // stays terminated even when the stored value has no null of its own; a failed query or
    // another value type clears the text.
    DWORD type = REG_NONE, bytes = sizeof(text) - sizeof(WCHAR);
    if (RegQueryValueExW(key, L"selected", nullptr, &type, reinterpret_cast<BYTE *>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        text[0] = L'\0';
    }
    RegCloseKey(key);
    return text;
}

} // namespace ovmrun
