/*
 * Turns the raw words the library reports into display text. Error words are scanned bit by bit
 * against their tables, and the text of each set bit is collected in table order. The I/O type is
 * a two-bit field of network-information word 4. A model code is looked up in the model table, and
 * its UTF-16 text is converted to UTF-8.
 */
#include "VexaDiag/status_text.h"

#include <cstdio>

namespace vexa::diag {
namespace {

// Example: 0x0080 >> 6 & 3 gives 2, and 0x00C0 gives 3, which has no row, so the result is empty.
constexpr int kKindShift = 6;
constexpr int kKindField = 3;
constexpr std::size_t kModelTextChars = 50;

// Encodes one UTF-16 unit as one to three UTF-8 bytes; for example U+3042 becomes E3 81 82.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The end row is recognised by its text "End", not by its code.
bool isEndRow(const ModelRecord& row) {
    return row.text[0] == u'E' && row.text[1] == u'n' && row.text[2] == u'd' && row.text[3] == 0;
}

}  // namespace

std::string masterErrorText(std::uint32_t masterFlags, bool japanese) {
    std::string text;
    for (const BitText& row : MasterErrorText) {
        if ((masterFlags & row.mask) != 0) {
            text += row.text.in(japanese);
        }
    }
    return text;
}

std::vector<std::string> slaveErrorLines(std::uint32_t errorWord, bool japanese) {
    std::vector<std::string> lines;
    for (const BitText& row : SlaveErrorText) {
        if ((errorWord & row.mask) != 0) {
            lines.emplace_back(row.text.in(japanese));
        }
    }
    return lines;
}

std::string extendedStatus(std::uint32_t errorWord) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(errorWord));
    return text;
}

std::string ioTypeText(const std::uint16_t (&netInfo)[kNetInfoWords], bool japanese) {
    const int code = (netInfo[kNetInfoKindSize] >> kKindShift) & kKindField;
    for (const IoTypeText& row : IoTypeTexts) {
        if (row.code == code) {
            return row.text.in(japanese);
        }
    }
    return {};
}

std::string lookupModelText(std::uint16_t modelCode) {
    // The loop has no count bound and stops only at the end row.
    for (const ModelRecord* row = ModelTable;; ++row) {
        if (isEndRow(*row)) {
            return "-";
        }
        if (row->code == modelCode) {
            std::string text;
            // Copying stops at the terminator or after 50 units, whichever comes first.
            for (std::size_t i = 0; i < kModelTextChars && row->text[i] != 0; ++i) {
                appendUtf8(text, row->text[i]);
            }
            return text;
        }
    }
}

}  // namespace vexa::diag
