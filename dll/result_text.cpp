/*
 * Maps a result code to its text in two steps: textNumberFor scans kCodes for the code's text
 * number, and storedText binary-searches kTexts for that number and picks the English or Japanese
 * string. resultText chains the two. Codes missing from kCodes fall to kReservedTextNumber, whose
 * entry exists in kTexts, so resultText gives the reserved text rather than an empty view for
 * unknown codes. storedText called alone can still return an empty view for a number with no
 * entry.
 */
#include "dll/result_text.h"

#include <algorithm>
#include <array>

#include "dll/vexa.h"

namespace vexa::dll {
namespace {

// One string resource; both texts are string literals, so the views made from them stay valid for
// the life of the program.
struct StoredText {
    std::uint32_t number;
    const char* english;
    const char* japanese;
};

// The string resources, ordered by number.
constexpr StoredText kTexts[] = {
    {0, "Normality completion", "正常終了"},
    {1, "Failed in the acquisition of the resource", "リソースの取得に失敗しました"},
    {2, "Failed in the registration of the interruption routine",
     "割り込みルーチンの登録に失敗しました"},
    {3, "Failed in the allocation of the memory", "メモリの割り当てに失敗しました"},
    {4, "Failed in the access of registry", "レジストリのアクセスに失敗しました"},
    {5, "Execute QorResetDevice function because the device has recovered from standby mode.",
     "スタンバイモードから復帰したため、QorResetDevice関数を実行してください"},
    {6, "Initialization failed because vexa.sys is not found",
     "Vexa.sysファイルが見つからないため初期化できません"},
    {7, "Initialization failed because the file version of vexa.dll cannot be acquired",
     "Vexa.dllファイルのバージョン情報が取得できないため初期化できません"},
    {8, "Initialization failed because the file version of vexa.sys cannot be acquired",
     "Vexa.sysファイルのバージョン情報が取得できないため初期化できません"},
    {9, "Initialization failed because the file version of vexa.dll is not same as vexa.sys",
     "Vexa.dllとVexa.sysのバージョン情報が一致しないため初期化できません"},
    {10000, "The devicename which wasn't registered by a device manager was specified",
     "デバイスマネージャーに登録されていないデバイス名が指定されました"},
    {10001, "Invalid ID was specified", "無効なIDが指定されました"},
    {10002, "QOR driver can't be called", "ドライバを呼び出せません"},
    {10003, "Failed in the creation of the file", "ファイルの作成に失敗しました"},
    {10004, "Failed in the closing of the file", "ファイルのクローズに失敗しました"},
    {10005, "Failed in the creation of the thread", "スレッドの作成に失敗しました"},
    {10050, "Specified device name is not found. Please check spelling",
     "指定したデバイス名称が見つかりません。スペルを確認してください"},
    {10051, "No more device", "利用可能なデバイスが見つかりません"},
    {10100, "Invalid data buffer address", "データバッファアドレスが不正です"},
    {10200, "Window handle is invalid", "ウィンドウハンドルが指定可能範囲外です"},
    {10300, "Invalid callback address", "コールバック関数のアドレスが無効です。"},
    {20000, "It failed in memory allocation for the object preparation",
     "オブジェクト作成用のメモリ確保に失敗しました"},
    {20001, "This function can't be used by this device.",
     "このデバイスではこの関数は使用できません"},
    {20002, "Can not use while by another decice works", "デバイスが動作中のため実行できません"},
    {20003, "Can not use becouse another process is using the device",
     "他のプロセスがデバイスを使用しているため、実行できません"},
    {20004, "Process information is not found.", "プロセス情報が見つかりません。"},
    {20100, "Slave ID is not valid was specified", "無効なスレーブIDが指定されました"},
    {20200, "Duplicate ID", "ID重複異常です"},
    {20201, "Blank ID", "ID未設定異常です"},
    {20202, "Invalid target ID", "変更先ID異常です"},
    {20210, "Slave parameter setting target ID is outside the set range",
     "スレーブパラメータ設定対象IDが設定可能範囲外です"},
    {20211, "Slave parameter value is outside the set range",
     "スレーブパラメータ設定値が設定可能範囲外です"},
    {20212, "Invalid slave parameter access", "スレーブパラメータアクセス異常です"},
    {20213, "Watchdog setting is outside the set range",
     "ウォッチドッグ有効設定が設定可能範囲外です"},
    {20214, "Bit numbering is set out of range", "ビット番号設定が設定可能範囲外です"},
    {20215, "Mask setting is outside the set range", "マスク設定が設定可能範囲外です"},
    {20216, "Slave number setting is outside the set range", "スレーブ数が設定可能範囲外です"},
    {20500, "Master error has occurred", "マスターエラーが発生しています。"},
    {21000, "Timeout settings", "設定処理でタイムアウトしました"},
    {25000, "Transmission count set is outside the set range", "伝送点数設定が設定可能範囲外です"},
    {25001, "Start-up operating mode setting is outside the set range",
     "起動時動作モード設定が設定可能範囲外です"},
    {25002, "2 matching mode setting is configurable range",
     "2重照合モード設定が設定可能範囲外です"},
    {25003, "Automatic error recovery settings mode settings is outside the set range",
     "エラー状態自動復旧設定モード設定が設定可能範囲外です"},
    {25004, "WDT error output data processing is outside the set range",
     "WDTエラー時の出力データ処理が設定可能範囲外です"},
    {25005, "Parameter number is outside the set range", "パラメータNoが設定範囲外です"},
    {25006, "Input change interrupt monitoring logic is outside the set range",
     "入力変化割り込み監視論理が設定範囲外です"},
    {25007, "Address automatic recognition run selection is outside the set range",
     "アドレス自動認識実行選択が設定範囲外です"},
    {25008, "Invalid firmware data", "ファームウェアデータ異常です"},
    {25009, "Invalid firmware ROM wrote", "ファームウェアROM書き込み異常です"},
    {34463, "Reserved error code which isn't being used at present",
     "現在使用されていない予備のエラーコードです"},
};

// Every result code of the system and, where it differs from the code, its text number.
struct CodeText {
    // Compared with the caller's value exactly; a code listed twice would only ever match its
    // first entry.
    std::uint32_t code;
    std::uint32_t textNumber;
};
// Unlike kTexts, this table need not be sorted, because textNumberFor scans it from start to end,
// so entries such as QOR_ERR_CHANGE_LOGIC sit out of textNumber order without harm. Every
// textNumber listed here has an entry in kTexts, which keeps resultText non-empty for each of
// these codes.
constexpr CodeText kCodes[] = {
    {QOR_OK, 0},
    {QOR_ERR_RESOURCE, 1},
    {QOR_ERR_INTERRUPT, 2},
    {QOR_ERR_MEMORY, 3},
    {QOR_ERR_REGISTRY, 4},
    {QOR_ERR_RESUMED, 5},
    {QOR_ERR_NO_DRIVER_FILE, 6},
    {QOR_ERR_DLL_VERSION, 7},
    {QOR_ERR_SYS_VERSION, 8},
    {QOR_ERR_VERSION_MISMATCH, 9},
    {QOR_ERR_DEVICE_NAME, 10000},
    {QOR_ERR_ID, 10001},
    {QOR_ERR_DRIVER_CALL, 10002},
    {QOR_ERR_CREATE_FILE, 10003},
    {QOR_ERR_CLOSE_FILE, 10004},
    {QOR_ERR_CREATE_THREAD, 10005},
    {QOR_ERR_NAME_NOT_FOUND, 10050},
    {QOR_ERR_NO_MORE_DEVICE, 10051},
    {QOR_ERR_BUFFER, 10100},
    {QOR_ERR_WINDOW, 10200},
    {QOR_ERR_CALLBACK, 10300},
    {QOR_ERR_OBJECT_MEMORY, 20000},
    {QOR_ERR_NOT_SUPPORTED, 20001},
    {QOR_ERR_BUSY, 20002},
    {QOR_ERR_IN_USE, 20003},
    {QOR_ERR_NO_PROCESS, 20004},
    {QOR_ERR_SLAVE_ID, 20100},
    {QOR_ERR_DUPLICATE_ID, 20200},
    {QOR_ERR_BLANK_ID, 20201},
    {QOR_ERR_TARGET_ID, 20202},
    {QOR_ERR_PARAM_TARGET, 20210},
    {QOR_ERR_PARAM_VALUE, 20211},
    {QOR_ERR_PARAM_ACCESS, 20212},
    {QOR_ERR_WDT_SETTING, 20213},
    {QOR_ERR_BIT_NUMBER, 20214},
    {QOR_ERR_MASK, 20215},
    {QOR_ERR_SLAVE_COUNT, 20216},
    {QOR_ERR_CHANGE_LOGIC, 25006},
    {QOR_ERR_AUTO_ADDRESS, 25007},
    {QOR_ERR_MASTER, 20500},
    {QOR_ERR_TIMEOUT, 21000},
    {QOR_ERR_POINTS, 25000},
    {QOR_ERR_STARTUP_MODE, 25001},
    {QOR_ERR_CHECK_MODE, 25002},
    {QOR_ERR_RECOVERY_MODE, 25003},
    {QOR_ERR_WDT_OUTPUT, 25004},
    {QOR_ERR_PARAM_NUMBER, 25005},
    {QOR_ERR_FIRM_DATA, 25008},
    {QOR_ERR_FIRM_WRITE, 25009},
};

}  // namespace

// Linear scan over the 49 entries in which the first match wins; for example, QOR_ERR_TIMEOUT
// gives 21000.
std::uint32_t textNumberFor(std::uint32_t code) {
    for (const CodeText& entry : kCodes) {
        if (entry.code == code) {
            return entry.textNumber;
        }
    }
    // Reached by any code that is not in the table, including values that are not result codes at
    // all.
    return kReservedTextNumber;
}

std::string_view storedText(std::uint32_t textNumber, TextLanguage language) {
    // lower_bound needs kTexts sorted by number; it returns the first entry whose number is not
    // less than textNumber, so 21000 lands on the 21000 entry while 10006 lands on 10050.
    const auto* it = std::lower_bound(
        std::begin(kTexts), std::end(kTexts), textNumber,
        [](const StoredText& text, std::uint32_t number) { return text.number < number; });
    // A miss is either past the end (a number above 34463) or an entry with a larger number, as
    // when 10006 finds 10050; both give an empty view.
    if (it == std::end(kTexts) || it->number != textNumber) {
        return {};
    }
    // Every language other than Japanese gets the English text.
    return language == TextLanguage::Japanese ? it->japanese : it->english;
}

std::string_view resultText(std::uint32_t code, TextLanguage language) {
    // Never empty, since known codes map to numbers present in kTexts and unknown codes map to the
    // reserved entry 34463.
    return storedText(textNumberFor(code), language);
}

}  // namespace vexa::dll
