/*
 * Builds the device list by walking the library's device indexes. Each board is probed by opening
 * it and closing it again at once, and only boards that open are kept. Each kept board is written
 * into fixed, NUL-terminated fields with copyField.
 */
#include "devselect/device_list.h"

#include <cstring>

#include "platform/win32/language.h"

namespace vexa::devselect {

// `size` must be at least 1. With size 5 and the text "ABCDEFG", 4 bytes are copied and the last
// byte is zeroed. The memset clears every byte from the end of the text to the end of the field,
// so no stale bytes follow the terminator.
void copyField(char* field, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

std::uint32_t BuildDeviceList(DeviceList& list, const DeviceLibrary& library,
                              const BoardIdLookup& findBoardId) {
    list.count = 0;
    // Two bounds end the walk even when the library never fails: 65536 indexes and a full table of
    // 256 entries.
    for (std::int32_t index = 0; index <= 0xFFFF && list.count < kMaxDevices; ++index) {
        char name[kNameSize] = {};
        char board[kNameSize] = {};
        const QorResult queried = library.queryDeviceName(index, name, board);
        if (queried == QOR_ERR_IN_USE) {
            continue;
        }
        if (queried != QOR_OK) {
            break;
        }
        std::int16_t id = 0;
        const QorResult opened = library.init(name, &id);
        // The range relies on codes 8 to 11 being consecutive. Any one of them throws away the
        // boards found so far.
        if (opened >= QOR_ERR_NO_DRIVER_FILE && opened <= QOR_ERR_VERSION_MISMATCH) {
            list.count = 0;
            return 0;
        }
        if (opened != QOR_OK) {
            continue;
        }
        library.exit(id);
        DeviceListEntry& entry = list.entries[list.count];
        entry = DeviceListEntry{};
        copyField(entry.deviceName, kNameSize, name);
        copyField(entry.boardName, kNameSize, board);
        entry.unused1 = -1;
        entry.unused2 = -1;
        std::string boardId;  // cleared before each lookup
        // The lookup sees the narrow name. Its UTF-8 result is turned back into narrow text and
        // then cut to 49 bytes.
        findBoardId(name, boardId);
        copyField(entry.boardIdText, kBoardIdSize, win32::utf8ToNarrow(boardId));
        ++list.count;
    }
    return list.count;
}

}  // namespace vexa::devselect
