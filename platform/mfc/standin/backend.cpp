// The stand-in backend's pieces: the machine's boot and shutdown forget the framework's
// windows and applications, windows record their geometry, the process is the machine's
// simulated one, a program's fault is a verifier stop, and LoadStringW reads a module's own
// string table first and the registered tables after it.
#include "../mfc_internal.h"
#include "../../user32/controls.h"
#include <platform/machine_state.h>
#include <platform/process.h>
#include <platform/verifier.h>
#include <algorithm>
#include <cwchar>

using namespace platform;

namespace {

void forget_all()
{
    mfc::forget_all_windows();
    mfc::forget_running_applications();
}

machine_hooks g_hooks("mfc windows and applications", forget_all, forget_all);

// The characters of string id in module's string table (blocks of sixteen counted strings);
// null when the module has no block for it or the slot is empty.
const WCHAR *module_string(HINSTANCE module, UINT id, size_t *length)
{
    const HRSRC block = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW((id >> 4) + 1), 0);
    if (block == nullptr || id > 0xFFFF) {
        return nullptr;
    }
    const auto *p = static_cast<const WCHAR *>(LockResource(LoadResource(module, block)));
    if (p == nullptr) {
        return nullptr;
    }
    const WCHAR *const end = p + SizeofResource(module, block) / sizeof(WCHAR);
    for (UINT slot = 0; slot < (id & 15); ++slot) {
        if (p >= end || (size_t)*p >= (size_t)(end - p)) {
            return nullptr;
        }
        p += 1 + *p;
    }
    if (p >= end || *p == 0 || (size_t)*p >= (size_t)(end - p)) {
        return nullptr;
    }
    *length = (size_t)*p;
    return p + 1;
}

} // namespace

namespace platform::mfc {

void window_created(HWND hwnd, const CREATESTRUCTW *cs) { user32::geometry_created(hwnd, cs); }

const void *current_process() { return process_current(); }

std::wstring current_image_name() { return process_current()->image_name; }

void program_fault(const char *rule, const char *text) { verifier_stop(rule, "%s", text); }

} // namespace platform::mfc

// Headless windows are laid out in their parent's client coordinates already.
void CWnd::ScreenToClient(LPRECT lpRect) const {}

void CWnd::SetRedraw(BOOL bRedraw) {}

// Copies up to cchBufferMax - 1 characters and a terminator; returns the characters copied.
// With cchBufferMax 0 the buffer receives a read-only pointer to the string, which is not
// terminated, and the result is its length. 0 with ERROR_RESOURCE_NAME_NOT_FOUND for an
// unknown id. A null instance is the calling process's program.
extern "C" int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = 0;
    const WCHAR *text = module_string(hInstance, uID, &length);
    if (text == nullptr) {
        if (const AFX_STRING_RESOURCE *resource = mfc::registered_string(uID)) {
            text = resource->text;
            length = std::wcslen(text);
        }
    }
    if (text == nullptr) {
        if (cchBufferMax > 0) {
            lpBuffer[0] = L'\0';
        }
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (cchBufferMax == 0) {
        *reinterpret_cast<LPCWSTR *>(lpBuffer) = text;
        return (int)length;
    }
    const size_t count = std::min(length, (size_t)cchBufferMax - 1);
    std::wmemcpy(lpBuffer, text, count);
    lpBuffer[count] = L'\0';
    return (int)count;
}
