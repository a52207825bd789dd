// Registry services for a build without the registry view: no class key can be
// opened, so no board is found.
#include "dll/system_parts.h"

namespace vexa::dll {
namespace {
class NoRegistry final : public Registry {
public:
    std::unique_ptr<RegistryKey> openMachineKey(const char*) override { return nullptr; }
};
}  // namespace

std::unique_ptr<Registry> makeSystemRegistry() {
    return std::make_unique<NoRegistry>();
}

}  // namespace vexa::dll
