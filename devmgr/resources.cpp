/*
 * Builds the device manager's dialog template and defines its texts, each ui::Text holding an
 * English and a Japanese form. deviceManagerTemplate builds the template on its first call and
 * hands out that same object from then on, so callers may keep the reference. stateText turns the
 * device host's state words into these texts. The texts with a %s take the value the header names
 * for each, filled in by their callers.
 */
#include "devmgr/resources.h"

namespace vexa::devmgr {
namespace {

using ui::ControlKind;
using ui::ControlTemplate;
using ui::DialogTemplate;

// The list view allows a single selection, so Properties always acts on one device. The host
// status static is left without text here, so it stays empty until it is filled at run time.
// Properties carries the default style, and Close uses ui::kIdCancel.
DialogTemplate makeTemplate() {
    DialogTemplate d;
    d.id = kIddDeviceManager;
    d.caption = {"Device Manager", "デバイス マネージャー"};
    d.cx = 320;
    d.cy = 176;
    d.controls = {
        ControlTemplate{ui::kIdStatic,
                        ControlKind::kStatic,
                        {"MorvaneQORNET boards:", "MorvaneQORNET ボード:"},
                        {7, 7, 200, 9},
                        0},
        ControlTemplate{kIdcDevices,
                        ControlKind::kListView,
                        {},
                        {7, 18, 306, 116},
                        ui::style::kSingleSelect | ui::style::kShowSelAlways},
        ControlTemplate{kIdcHostStatus, ControlKind::kStatic, {}, {7, 138, 306, 9}, 0},
        ControlTemplate{kIdcProperties,
                        ControlKind::kPushButton,
                        {"&Properties", "プロパティ(&R)"},
                        {121, 154, 54, 14},
                        ui::style::kDefault},
        ControlTemplate{kIdcRefresh,
                        ControlKind::kPushButton,
                        {"&Refresh", "最新の情報に更新(&F)"},
                        {179, 154, 80, 14},
                        0},
        ControlTemplate{
            ui::kIdCancel, ControlKind::kPushButton, {"Close", "閉じる"}, {263, 154, 50, 14}, 0},
    };
    return d;
}

}  // namespace

// The function-local static is built only once, on the first call, with C++'s thread-safe
// initialization. The returned reference stays valid for the rest of the program.
const DialogTemplate& deviceManagerTemplate() {
    static const DialogTemplate d = makeTemplate();
    return d;
}

const ui::Text kColumnDevice{"Device", "デバイス"};
const ui::Text kColumnDeviceName{"Device Name", "デバイス名"};
const ui::Text kColumnState{"State", "状態"};
const ui::Text kColumnLocation{"Location", "場所"};
// This is shown when the host cannot be reached; both the state column and a restart then have no
// host to ask.
const ui::Text kHostNotRunning{
    "The device host is not running: states are unknown and devices cannot be restarted.",
    "デバイス ホストが動作していません。状態は不明で、デバイスを再起動できません。"};
const ui::Text kStateUnknown{"Unknown", "不明"};
const ui::Text kStateNotPresent{"Not present", "接続されていません"};
// The %s takes the device's title, so a device titled X gets the caption "X Properties".
const ui::Text kPropertiesCaption{"%s Properties", "%s のプロパティ"};
const ui::Text kNoProvider{"%s has no property pages of its own.",
                           "%s には固有のプロパティ ページがありません。"};
const ui::Text kProviderNotLoaded{"The property page provider %s cannot be loaded.",
                                  "プロパティ ページ プロバイダ %s を読み込めません。"};
const ui::Text kNoPages{"The property page provider added no page.",
                        "プロパティ ページ プロバイダはページを追加しませんでした。"};
// This and the two texts after it are the possible outcomes of a restart request that did not
// plainly succeed.
const ui::Text kRestartWithoutHost{
    "The device host is not running: the device takes its new settings when the host starts.",
    "デバイス ホストが動作していません。デバイスはホストの起動時に新しい設定になります。"};
const ui::Text kRestartWaitsForHandles{
    "The device is in use: it restarts with its new settings when the applications using it "
    "have closed it. Until then their calls to it fail.",
    "デバイスは使用中です。使用中のアプリケーションが閉じると、新しい設定で再起動します。"
    "それまでデバイスへの呼び出しは失敗します。"};
const ui::Text kRestartFailed{"The device could not be restarted:\n%s",
                              "デバイスを再起動できませんでした:\n%s"};
const ui::Text kNoSuchDevice{"No MorvaneQORNET board is named %s.",
                             "%s という MorvaneQORNET ボードはありません。"};
const ui::Text kNoSelection{"Select a device first.", "デバイスを選択してください。"};

// The words are compared exactly and case-sensitively. A word with no match, for example
// "starting", comes back unchanged as both the English and the Japanese text, so the user sees the
// host's raw word.
ui::Text stateText(const std::string& hostState) {
    if (hostState == "started") {
        return {"Started", "動作中"};
    }
    if (hostState == "stopped") {
        return {"Stopped", "停止"};
    }
    if (hostState == "removing") {
        return {"Removing (waits for open handles)", "削除中 (使用中のハンドル待ち)"};
    }
    if (hostState == "removed") {
        return {"Removed", "削除済み"};
    }
    return {hostState, hostState};
}

}  // namespace vexa::devmgr
