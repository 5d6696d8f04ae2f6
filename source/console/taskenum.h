// Taskpad tasks: the record a node fills for each task of its taskpad, the
// enumerator the component hands the console over a copy of such a list, and the
// "res://" address of a module's resource that taskpad pages and images use.
//
// Thread-safety: the console's user-interface thread only; the enumerator's count is
// atomic.
#pragma once

#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/ui/mmc.h"

namespace console {

// One task. Owns its two image names.
struct TaskpadTask {
    DWORD textId = 0;
    DWORD helpId = 0;
    platform::Bstr mouseOverImage;  // an HTML resource of the console, e.g. "GENERAL_SETTINGS.GIF"
    platform::Bstr mouseOffImage;
    DWORD commandId = 0;

    TaskpadTask() = default;
    TaskpadTask(DWORD text, DWORD help, std::u16string_view over, std::u16string_view off,
                DWORD command);
    TaskpadTask(const TaskpadTask& o);
    TaskpadTask& operator=(const TaskpadTask& o);
    TaskpadTask(TaskpadTask&&) = default;
    TaskpadTask& operator=(TaskpadTask&&) = default;
};

// A copy of the text in task memory (the caller frees it); null without memory.
LPOLESTR TaskString(std::u16string_view s);

// "res://" + the module's full path (module null: the console program) + "/" + the
// resource name, in task memory (the caller frees it); null when it cannot be made.
// The address is built in a 260-character buffer: a path that leaves no room for the
// name gives null rather than a cut address.
LPOLESTR BuildResUrl(HMODULE module, LPCWSTR resource);

class CTaskEnum final : public platform::ComObject<CTaskEnum, IEnumTASK> {
public:
    explicit CTaskEnum(std::vector<TaskpadTask> tasks) : m_tasks(std::move(tasks)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    // Fills up to count console tasks from the current position; S_OK when at least
    // one was delivered, S_FALSE when none.
    HRESULT Next(ULONG count, MMC_TASK* tasks, ULONG* fetched) override;
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumTASK**) override { return E_NOTIMPL; }

private:
    std::vector<TaskpadTask> m_tasks;
    std::size_t m_next = 0;
};

// An enumerator over a copy of the list, with one reference.
HRESULT CreateTaskEnum(const std::vector<TaskpadTask>& tasks, IEnumTASK** out);

}  // namespace console
