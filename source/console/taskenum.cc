// Taskpad tasks and their enumerator of taskenum.h.
#include "taskenum.h"

#include <cstring>

#include "errortext.h"
#include "fwutil.h"
#include "platform/module.h"

namespace console {

namespace {

// Turns a node's task list into the records the console's taskpad reads. CreateTaskEnum copies the
// list into an enumerator, and each Next call builds fresh strings and image addresses from the
// current position on. Those strings come from task memory through TaskString and belong to the
// receiver.
constexpr std::size_t kUrlBuffer = 260;

}  // namespace

LPOLESTR TaskString(std::u16string_view s) {
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    // Copied by length, since a view need not end in a zero; the terminator is added after it.
    std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
    out[s.size()] = 0;
    return out;
}

TaskpadTask::TaskpadTask(DWORD text, DWORD help, std::u16string_view over, std::u16string_view off,
                         DWORD command)
    : textId(text), helpId(help), mouseOverImage(over), mouseOffImage(off), commandId(command) {}

TaskpadTask::TaskpadTask(const TaskpadTask& o)
    : textId(o.textId),
      helpId(o.helpId),
      mouseOverImage(o.mouseOverImage.view()),
      mouseOffImage(o.mouseOffImage.view()),
      commandId(o.commandId) {}

TaskpadTask& TaskpadTask::operator=(const TaskpadTask& o) {
    if (this != &o) {
        // The copy is complete before anything here changes, so a failure while making it leaves
        // this task as it was.
        TaskpadTask copy(o);
        *this = std::move(copy);
    }
    return *this;
}

LPOLESTR BuildResUrl(HMODULE module, LPCWSTR resource) {
    std::u16string path;
    if (FAILED(GetModuleFileNameString(module, path))) return nullptr;
    std::u16string url = u"res://";
    const std::u16string_view name = resource ? std::u16string_view(resource) : u"";
    // The 1 is the slash, and >= keeps a place for the terminator. With a 20-character name, 6 +
    // path + 1 + 20 must stay below 260, so the path may have at most 232 characters.
    if (url.size() + path.size() + 1 + name.size() >= kUrlBuffer) return nullptr;
    url += path;
    url += u'/';
    url += name;
    return TaskString(url);
}

HRESULT CTaskEnum::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_FAIL;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumTASK) return E_NOINTERFACE;
    *ppv = static_cast<IEnumTASK*>(this);
    // The reference belongs to the caller, who must release it.
    AddRef();
    return S_OK;
}

HRESULT CTaskEnum::Next(ULONG count, MMC_TASK* tasks, ULONG* fetched) {
    if (!tasks || !fetched) return E_INVALIDARG;
    ULONG done = 0;
    const HMODULE module = ResourceModule();
    while (done < count && m_next < m_tasks.size()) {
        const TaskpadTask& t = m_tasks[m_next];
        MMC_TASK& out = tasks[done];
        // The caller's array may hold anything; clearing leaves the fields not set below as zero.
        std::memset(&out, 0, sizeof out);
        out.sDisplayObject.eDisplayType = MMC_TASK_DISPLAY_TYPE_BITMAP;
        out.sDisplayObject.uBitmap.szMouseOverBitmap =
            BuildResUrl(module, t.mouseOverImage.view().empty() ? u"" : t.mouseOverImage.get());
        out.sDisplayObject.uBitmap.szMouseOffBitmap =
            BuildResUrl(module, t.mouseOffImage.view().empty() ? u"" : t.mouseOffImage.get());
        out.szText = TaskString(LoadConsoleString(t.textId));
        out.szHelpString = TaskString(LoadConsoleString(t.helpId));
        out.eActionType = MMC_ACTION_ID;
        out.nCommandID = LONG_PTR(t.commandId);
        ++done;
        ++m_next;
    }
    *fetched = done;
    // A short batch still answers S_OK, so the caller must read the fetched count. Five tasks
    // asked for in twos come as 2, 2 and 1, and the fourth call gives 0 with S_FALSE.
    return done > 0 ? S_OK : S_FALSE;
}

HRESULT CreateTaskEnum(const std::vector<TaskpadTask>& tasks, IEnumTASK** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CTaskEnum* e = nullptr;
    try {
        HRESULT hr = CTaskEnum::CreateObject(&e, tasks);
        if (FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    *out = e;
    return S_OK;
}

}  // namespace console
