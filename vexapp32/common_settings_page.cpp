/*
 * Property page for the common settings of one device. It loads the device's name and board or
 * module ID from the device registry key into the dialog. On Apply, and before starting either
 * tool, it validates the typed name and stores it. A name must be non-empty, free of refused
 * characters, within kMaxDeviceNameChars, and not used by another board under kDeviceClassKey. It
 * is then written as DeviceName and into the friendly name, a property change is flagged, and the
 * name's entry under kDeviceListKey is kept up to date. The global initialName links the steps:
 * loadPageFields sets it, and the later checks use it to tell whether the name was changed.
 */
#include "vexapp32/common_settings_page.h"

#include <cstring>
#include <optional>

#include "platform/ui/application.h"
#include "platform/win32/language.h"
#include "platform/win32/registry/registry.h"

namespace vexa::pp {
namespace {

using win32::Charset;
using win32::HKey;
using win32::RegStatus;

// A wide text value read into a buffer of `maxBytes` (terminator included), as
// UTF-8; nothing when absent, not text or too long for the buffer.
std::optional<std::string> readText(HKey key, const char* name, std::uint32_t maxBytes) {
    // The buffer holds `maxBytes` bytes, so 512 allows up to 255 UTF-16 units plus the terminator.
    std::string buffer(maxBytes, '\0');
    std::uint32_t type = 0;
    std::uint32_t bytes = maxBytes;
    if (win32::regQueryValue(key, name, &type, buffer.data(), &bytes, Charset::kWide) !=
            RegStatus::kSuccess ||
        type != win32::kRegSz) {
        return std::nullopt;
    }
    std::size_t units = 0;
    // Counts whole UTF-16 units up to the first zero unit or the end of the returned bytes. The
    // `units * 2 + 1 < bytes` test keeps both bytes of a unit within the data. For example, "AB"
    // plus its terminator is 6 bytes and gives 2 units; a trailing odd byte is dropped.
    while (units * 2 + 1 < bytes && (buffer[units * 2] != 0 || buffer[units * 2 + 1] != 0)) {
        ++units;
    }
    auto text =
        win32::convertEncoding(std::string_view(buffer.data(), units * 2), "UTF-16LE", "UTF-8");
    if (!text) {
        return std::nullopt;
    }
    return std::move(text).value();
}

// UTF-8 text as wide value data with its terminating NUL.
std::string wideData(const std::string& text) {
    // If conversion fails, the data is just the two-byte terminator, which is an empty wide
    // string.
    auto wide = win32::convertEncoding(text, "UTF-8", "UTF-16LE");
    std::string data = wide ? std::move(wide).value() : std::string();
    data.append(2, '\0');
    return data;
}

RegStatus writeText(HKey key, const char* name, const std::string& text) {
    const std::string data = wideData(text);
    return win32::regSetValue(key, name, win32::kRegSz, data.data(),
                              static_cast<std::uint32_t>(data.size()), Charset::kWide);
}

RegStatus writeNumber(HKey key, const char* name, std::uint32_t value) {
    // Little-endian byte order: 0x01020304 is stored as 04 03 02 01.
    const std::uint8_t le[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return win32::regSetValue(key, name, win32::kRegDword, le, 4);
}

// Characters (code points) of UTF-8 text, and the first `count` of them.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9)
        // counts as one character.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Cuts at the lead byte of character number `count` + 1. For "abc" with a count of 2, n
        // reaches 2 at i = 2 and "ab" is returned. Shorter text, including empty text, is returned
        // whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

// A backslash, a double quote, or a control character (C0, DEL, C1).
bool refusedCharacter(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '"') {
            return true;
        }
        // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. Other bytes of 0x80 and
        // above pass, so the rest of non-ASCII text is accepted.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// The device name as loaded by loadPageFields. checkNameUnique and applyDeviceName treat a name
// equal to it as unchanged, and applyDeviceName deletes the list entry under this name when the
// device is renamed.
std::string initialName;

// The dialog template and its language both follow context.language. The message map sends the two
// button clicks and edit changes of the name field to their handlers.
CCommonSettingsPage::CCommonSettingsPage(PropPageContext& context)
    : PropertyPage(
          context.language == kLanguageJapanese ? pageTemplateJapanese() : pageTemplateEnglish(),
          context.language == kLanguageJapanese ? win32::kLangJapanese : win32::kLangEnglishUs),
      context_(context) {
    messageMap({ui::onClicked(kIdcDiagnosis, &CCommonSettingsPage::onDiagnosis),
                ui::onClicked(kIdcInitSetting, &CCommonSettingsPage::onInitSetting),
                ui::onNotify(kIdcDeviceName, ui::Notify::kEditChange,
                             &CCommonSettingsPage::onNameChanged)});
}

bool CCommonSettingsPage::onInitDialog() {
    // Publishes the page in the shared context before the fields are filled.
    context_.pageWindow = this;
    loadPageFields();
    return true;
}

void CCommonSettingsPage::loadPageFields() {
    HKey key = win32::kNoKey;
    if (win32::setupDiOpenDevRegKey(*context_.deviceInfoSet, *context_.deviceInfoData, &key) !=
        RegStatus::kSuccess) {
        // A failed open leaves `key` at kNoKey, so every later read is skipped and the fields come
        // out empty.
        key = win32::kNoKey;
    }
    context_.deviceName = key != win32::kNoKey ? readText(key, "DeviceName", 512).value_or("") : "";
    initialName = context_.deviceName;
    setItemText(kIdcDeviceName, context_.deviceName);

    std::uint32_t deviceType = 0;
    std::uint32_t bytes = sizeof deviceType;
    // DeviceType is read as four raw bytes. If it is absent or there is no key, it becomes 0,
    // which falls to the default branch below. So readText in the switch is only reached with an
    // open key.
    if (key == win32::kNoKey || win32::regQueryValue(key, "DeviceType", nullptr, &deviceType,
                                                     &bytes) != RegStatus::kSuccess) {
        deviceType = 0;
    }
    context_.deviceIdText = key != win32::kNoKey ? readText(key, "DeviceID", 16).value_or("") : "";

    std::string value;
    // Each type reads its own value with its own byte limit: 20 bytes for BoardID and for type 3's
    // ModuleID, and 128 bytes for type 10. Type 6 shows "--", and any other type leaves the value
    // empty.
    switch (deviceType) {
        case 1:
            value = readText(key, "BoardID", 20).value_or("");
            break;
        case 3:
            value = readText(key, "ModuleID", 20).value_or("");
            break;
        case 6:
            value = "--";
            break;
        case 10:
            value = readText(key, "ModuleID", 128).value_or("");
            break;
        default:
            break;
    }
    setItemText(kIdcBoardIdLabel, in(boardIdLabel(deviceType)));
    setItemText(kIdcBoardIdValue, value);
    // An empty label means boardIdLabel does not know the type, and the user is told so.
    if (in(boardIdLabel(deviceType)).empty()) {
        show(kDeviceTypeUnknown);
    }
    if (key != win32::kNoKey) {
        win32::regCloseKey(key);
    }
}

void CCommonSettingsPage::show(const PageMessage& message) {
    ui::messageBox(in(message.text), in(message.caption), ui::mb::kOk | ui::mb::kIconInformation);
}

bool CCommonSettingsPage::checkNameEntered() {
    // The name is cut to 255 characters before any check, so the length check below sees at most
    // 255.
    context_.deviceName = firstCharacters(itemText(kIdcDeviceName), 255);
    if (context_.deviceName.empty()) {
        show(kNameEmpty);
        return false;
    }
    return true;
}

bool CCommonSettingsPage::checkNameAllowed() {
    if (refusedCharacter(context_.deviceName)) {
        show(kNameCharacters);
        return false;
    }
    if (characters(context_.deviceName) > kMaxDeviceNameChars) {
        show(kNameTooLong);
        return false;
    }
    return true;
}

bool CCommonSettingsPage::checkNameUnique() {
    const std::string& name = context_.deviceName;
    // An unchanged name skips both the duplicate scan and the cleanup of the device list.
    if (name == initialName) {
        return true;
    }
    HKey classKey = win32::kNoKey;
    if (win32::regOpenKey(win32::kHkeyLocalMachine, kDeviceClassKey, &classKey, Charset::kWide) ==
        RegStatus::kSuccess) {
        bool duplicate = false;
        // Enumerates the class subkeys with a 16-unit buffer. It stops at the first failure other
        // than kMoreData, which includes the end of the list, or as soon as a duplicate is found.
        for (std::uint32_t i = 0; !duplicate; ++i) {
            std::string subkey;
            const RegStatus s = win32::regEnumKey(classKey, i, 16, subkey, Charset::kWide);
            if (s == RegStatus::kMoreData) {
                continue;  // a name longer than 15 characters is no board's
            }
            if (s != RegStatus::kSuccess) {
                break;
            }
            if (subkey == context_.deviceIdText) {
                continue;  // the board itself
            }
            HKey board = win32::kNoKey;
            if (win32::regOpenKey(classKey, subkey, &board, Charset::kWide) !=
                RegStatus::kSuccess) {
                continue;
            }
            // Comparing optionals makes a board with no readable DeviceName never count as a
            // duplicate.
            duplicate = readText(board, "DeviceName", 256) == name;
            win32::regCloseKey(board);
        }
        win32::regCloseKey(classKey);
        if (duplicate) {
            show(kNameDuplicate);
            return false;
        }
    }
    HKey listKey = win32::kNoKey;
    if (win32::regOpenKey(win32::kHkeyLocalMachine, kDeviceListKey, &listKey, Charset::kWide) ==
        RegStatus::kSuccess) {
        for (std::uint32_t i = 0;; ++i) {
            std::string subkey;
            const RegStatus s = win32::regEnumKey(listKey, i, 256, subkey, Charset::kWide);
            if (s == RegStatus::kMoreData) {
                continue;
            }
            if (s != RegStatus::kSuccess) {
                break;
            }
            // An entry already named like the new name is removed, and only the first match is
            // handled. applyDeviceName then creates it again with fresh values.
            if (subkey == name) {
                win32::regDeleteTree(listKey, subkey, Charset::kWide);  // a stale entry
                break;
            }
        }
        win32::regCloseKey(listKey);
    }
    return true;
}

bool CCommonSettingsPage::applyDeviceName() {
    const std::string& name = context_.deviceName;
    win32::DeviceInfoSet& set = *context_.deviceInfoSet;
    win32::DeviceInfo& device = *context_.deviceInfoData;

    HKey key = win32::kNoKey;
    RegStatus s = win32::setupDiOpenDevRegKey(set, device, &key);
    if (s == RegStatus::kSuccess) {
        // Failing either to open the key or to write the value gives the same kNameNotWritten
        // message.
        s = writeText(key, "DeviceName", name);
        win32::regCloseKey(key);
    }
    if (s != RegStatus::kSuccess) {
        show(kNameNotWritten);
        return false;
    }

    std::string description(200, '\0');
    // 200 bytes is at most 100 UTF-16 units of description.
    std::uint32_t bytes = 200;
    std::uint32_t type = 0;
    std::string descriptionText;
    if (win32::setupDiGetDeviceRegistryProperty(set, device, win32::DeviceProperty::kDeviceDesc,
                                                &type, description.data(),
                                                &bytes) == RegStatus::kSuccess) {
        std::size_t units = 0;
        while (units * 2 + 1 < bytes &&
               (description[units * 2] != 0 || description[units * 2 + 1] != 0)) {
            ++units;
        }
        auto text = win32::convertEncoding(std::string_view(description.data(), units * 2),
                                           "UTF-16LE", "UTF-8");
        descriptionText = text ? std::move(text).value() : std::string();
    }
    // For the description "Vexa Board" and the name Line1, the friendly name becomes: Vexa Board
    // "Line1". Without a description, it starts with the space.
    const std::string friendly = wideData(descriptionText + " \"" + name + "\"");
    win32::setupDiSetDeviceRegistryProperty(set, device, win32::DeviceProperty::kFriendlyName,
                                            friendly.data(),
                                            static_cast<std::uint32_t>(friendly.size()));

    win32::DeviceInstallParams params;
    if (win32::setupDiGetDeviceInstallParams(set, device, &params) == RegStatus::kSuccess) {
        // Flags the device so that the property change is acted on. Failures to read or set the
        // install parameters are ignored.
        params.flagsEx |= win32::kDiFlagsExPropChangePending;
        win32::setupDiSetDeviceInstallParams(set, device, params);
    }

    if (name == initialName) {
        return true;
    }
    HKey listKey = win32::kNoKey;
    if (win32::regCreateKey(win32::kHkeyLocalMachine, kDeviceListKey, &listKey, nullptr,
                            Charset::kWide) != RegStatus::kSuccess) {
        return false;
    }
    // Renames the list entry by deleting the old one, if a name was loaded, and creating one under
    // the new name with DriverType 1 and Category 3. A failure here returns false without a
    // message, after DeviceName has already been written.
    if (!initialName.empty()) {
        win32::regDeleteTree(listKey, initialName, Charset::kWide);
    }
    HKey entry = win32::kNoKey;
    bool created =
        win32::regCreateKey(listKey, name, &entry, nullptr, Charset::kWide) == RegStatus::kSuccess;
    if (created) {
        created = writeNumber(entry, "DriverType", 1) == RegStatus::kSuccess &&
                  writeNumber(entry, "Category", 3) == RegStatus::kSuccess;
        win32::regCloseKey(entry);
    }
    win32::regCloseKey(listKey);
    return created;
}

bool CCommonSettingsPage::storeName() {
    // Short-circuit order: each check runs only if the earlier ones passed, and nothing is written
    // until all three checks succeed.
    return checkNameEntered() && checkNameAllowed() && checkNameUnique() && applyDeviceName();
}

ui::ApplyResult CCommonSettingsPage::onApply() {
    // On failure the page stays open, so the user can correct the name.
    return storeName() ? ui::ApplyResult::kNoError : ui::ApplyResult::kInvalidNoChangePage;
}

void CCommonSettingsPage::onNameChanged() {
    // Marks the page as changed so that Apply becomes available after the name is edited.
    setChanged();
}

void CCommonSettingsPage::startTool(const char* program) {
    // A tool is started only when the name has been stored, and it receives that name as its
    // argument.
    if (storeName()) {
        ui::shellStart(program, context_.deviceName);
    }
}

void CCommonSettingsPage::onDiagnosis() {
    startTool("VexaDiag.exe");
}

void CCommonSettingsPage::onInitSetting() {
    startTool("VexaInitSet.exe");
}

}  // namespace vexa::pp
