// The library's services on the system's user-mode layers: registry, device files,
// files and version resources, the named mutex, threads and events, language and
// encoding.
#pragma once

#include <memory>
#include <string_view>

#include "dll/services.h"

namespace vexa::dll {

// Owns one implementation of every service; `services()` points into this object.
class SystemServices {
public:
    SystemServices();
    ~SystemServices();
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    const Services& services() const { return services_; }
    TextServices& text() { return *services_.text; }

    // The system-wide named mutex `name` ("VEXA_MUTEX"); null when it cannot be opened.
    std::unique_ptr<SystemMutex> openMutex(std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Services services_;
};

}  // namespace vexa::dll
