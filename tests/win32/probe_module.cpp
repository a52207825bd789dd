// A module for the loader and root tests: says which build it is and which
// system root the user-mode services see from inside it.
#include <cstring>
#include <string>

#include "platform/win32/root.h"

extern "C" int vexa_probe_value() {
    return VEXA_PROBE_VALUE;
}

extern "C" void vexa_probe_root(char* out, unsigned long size) {
    std::string root = vexa::win32::systemRoot().string();
    std::strncpy(out, root.c_str(), size - 1);
    out[size - 1] = '\0';
}
