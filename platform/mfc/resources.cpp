// The resource tables programs register (afxres.h): dialog templates and string tables.
#include "mfc_internal.h"
#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Every registered resource table in one list, guarded by one mutex so that registration and
// lookups may come from any thread.
struct resource_registry {
    std::mutex lock;
    // Only the pointer is stored: a table must stay alive for as long as it is registered.
    std::vector<const AFX_RESOURCE_TABLE *> tables; // registration order
};

// A function-local static, so the registry exists on first use whatever order static objects are
// built in.
resource_registry &registry()
{
    static resource_registry instance;
    return instance;
}

} // namespace

const AFX_STRING_RESOURCE *platform::mfc::registered_string(UINT id)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    // Newest table first: a later table shadows an earlier one's string with the same id, while an
    // entry with null text is skipped and lets an older table answer.
    for (auto it = registry().tables.rbegin(); it != registry().tables.rend(); ++it) {
        for (UINT i = 0; i < (*it)->stringCount; ++i) {
            if ((*it)->strings[i].id == id && (*it)->strings[i].text != nullptr) {
                return &(*it)->strings[i];
            }
        }
    }
    return nullptr;
}

// A null table is ignored; registering the same table twice stores it twice.
void AfxRegisterResources(const AFX_RESOURCE_TABLE *table)
{
    if (table == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().tables.push_back(table);
}

void AfxUnregisterResources(const AFX_RESOURCE_TABLE *table)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    auto &tables = registry().tables;
    // Only the latest occurrence goes, so a table registered twice stays in effect after one
    // unregister; std::next(it).base() turns the reverse iterator into the forward iterator of
    // that same element.
    auto it = std::find(tables.rbegin(), tables.rend(), table);
    if (it != tables.rend()) {
        tables.erase(std::next(it).base());
    }
}

// Newest table wins here too; the result points into the caller's table and lasts while that table
// is registered.
const AFX_DIALOG_TEMPLATE *AfxFindDialogTemplate(UINT id)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    for (auto it = registry().tables.rbegin(); it != registry().tables.rend(); ++it) {
        for (UINT i = 0; i < (*it)->dialogCount; ++i) {
            if ((*it)->dialogs[i].id == id) {
                return &(*it)->dialogs[i];
            }
        }
    }
    return nullptr;
}
