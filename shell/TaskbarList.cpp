/*
 * Forwards progress to the system's taskbar object, aimed at the main form's window.
 * CreateTaskbarList makes the COM object and hands its one reference to the wrapper, which
 * releases it on destruction. Callers must handle a null result.
 */
#include "TaskbarList.h"

#include "Forms.h"

#include <windows.h>
#include <shobjidl.h>
#include <versionhelpers.h>

namespace {

class TTaskbarList : public TTaskbarProgress {
public:
    explicit TTaskbarList(ITaskbarList3* list) : list_(list) {}
    ~TTaskbarList() override { list_->Release(); }
    TTaskbarList(const TTaskbarList&) = delete;
    TTaskbarList& operator=(const TTaskbarList&) = delete;

    void SetProgressState(TaskbarState state) override {
        // The state is cast, not translated, so TaskbarState's values must stay equal to the
        // TBPFLAG ones.
        if (HWND window = mainWindow()) list_->SetProgressState(window, static_cast<TBPFLAG>(state));
    }
    void SetProgressValue(std::uint64_t completed, std::uint64_t total) override {
        if (HWND window = mainWindow()) list_->SetProgressValue(window, completed, total);
    }

private:
    static HWND mainWindow() {
        TForm* form = Application->MainForm;
        // Checking HandleAllocated first means that progress reported before the window exists is
        // dropped.
        return form && form->HandleAllocated() ? form->Handle() : nullptr;
    }

    ITaskbarList3* list_;
};

} // namespace

std::unique_ptr<TTaskbarProgress> CreateTaskbarList() {
    if (!::IsWindows7OrGreater()) return nullptr;
    ITaskbarList3* list = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                                  reinterpret_cast<void**>(&list))) ||
        !list)
        return nullptr;
    return std::make_unique<TTaskbarList>(list);
}
