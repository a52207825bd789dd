// The texts a wx window clips, one a line ("" when every text fits), for tests:
//   EXPECT_EQ(clippedTextsOf(frame), "");
#pragma once

#include <string>

#include "platform/ui/wx/text_fit.h"

namespace vexa::test {

inline std::string clippedTextsOf(const wxWindow* window) {
    std::string out;
    for (const ui::ClippedText& c : ui::clippedTexts(window)) {
        out += ui::describe(c) + "\n";
    }
    return out;
}

}  // namespace vexa::test
