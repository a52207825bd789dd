// The exports: DllMain and PardexPropPage, with the page's release callback.
#include <dlfcn.h>

#include <new>

#include "platform/win32/registry/system_language.h"
#include "vexapp32/common_settings_page.h"
#include "vexapp32/vexapp32.h"

namespace vexa::pp {
namespace {

// The module handle DllMain stored (the base the library is loaded at).
void* g_module = nullptr;

// Runs on the dialog thread when a page holding the context goes: the page that
// brings the count from 1 to 0 frees the context.
void pageCallback(ui::PageCallbackMessage message, std::intptr_t lParam) {
    auto* context = reinterpret_cast<PropPageContext*>(lParam);
    if (message != ui::PageCallbackMessage::kRelease || context == nullptr) {
        return;
    }
    if (context->referenceCount > 0 && --context->referenceCount == 0) {
        delete context;
    }
}

// The loader's notices: this platform's loader calls no DllMain, so the library
// gives itself the attach and detach notices when it is mapped and unmapped.
[[gnu::constructor]] void attach() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&attach), &info);
    DllMain(info.dli_fbase, kDllProcessAttach, nullptr);
}

[[gnu::destructor]] void detach() {
    DllMain(g_module, kDllProcessDetach, nullptr);
}

}  // namespace
}  // namespace vexa::pp

using namespace vexa;

extern "C" int DllMain(void* module, std::uint32_t reason, void*) {
    if (reason == kDllProcessAttach) {
        // Thread notices are never sent on this platform: none to switch off.
        pp::g_module = module;
    }
    return 1;
}

extern "C" int PardexPropPage(win32::PropSheetPageRequest* request,
                              win32::AddPropSheetPageFn addPage, std::intptr_t lParam) {
    if (request == nullptr || addPage == nullptr) {
        return 0;
    }
    if (request->pageRequested != win32::kPageAdvancedDeviceProperties) {
        return 1;  // nothing to add for other requests
    }
    auto* context = new (std::nothrow) pp::PropPageContext();
    if (context == nullptr) {
        return 0;
    }
    context->deviceInfoSet = request->deviceInfoSet;
    context->deviceInfoData = request->deviceInfoData;
    context->deviceName.clear();
    context->language = win32::systemDefaultUiLanguage() == win32::kLangJapanese
                            ? pp::kLanguageJapanese
                            : pp::kLanguageEnglish;

    ui::PropSheetPageRecord* page =
        ui::createPropertySheetPage({std::make_unique<pp::CCommonSettingsPage>(*context),
                                     &pp::pageCallback, reinterpret_cast<std::intptr_t>(context)});
    if (page == nullptr) {
        delete context;
        return 0;
    }
    // Counted before the sheet takes it, so that a refused page's release frees
    // the context.
    ++context->referenceCount;
    if (addPage(page, lParam) == 0) {
        ui::destroyPropertySheetPage(page);
        return 0;
    }
    return 1;
}
