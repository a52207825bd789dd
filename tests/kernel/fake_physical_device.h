// A physical device for tests: fixed identity and a configuration space.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include "platform/kernel/device.h"

namespace vexa::kernel::test {

// Serves a fixed description and hardware id, a settable driver key, a per-instance id and an
// in-memory configuration space.
class FakePhysicalDevice : public PhysicalDevice {
public:
    // Passing the same instance id to two fakes gives them identical interface link names.
    explicit FakePhysicalDevice(std::string instance = "PCI\\VEN_1234&DEV_5678\\1")
        : instance_(std::move(instance)) {
        // Fills each configuration byte with a value derived from its index, so a read from the
        // wrong offset does not compare equal.
        for (std::size_t i = 0; i < config.size(); ++i) {
            config[i] = static_cast<std::uint8_t>(i ^ 0x5A);
        }
    }
    std::string deviceDescription() const override { return "MorvaneQORNET Q4M6-R03"; }
    std::string hardwareId() const override { return "PCI\\VEN_1234&DEV_5678&REV_03"; }
    std::string driverKeyName() const override { return driverKey; }
    std::string instanceId() const override { return instance_; }
    Status readConfig(std::uint32_t offset, std::span<std::uint8_t> out) override {
        // Checks offset against the size first so that size minus offset cannot wrap. For example,
        // with a 256-byte space, offset 254 and 4 bytes gives 4 > 2, so the read is rejected.
        if (offset > config.size() || out.size() > config.size() - offset) {
            return Status::InvalidParameter;
        }
        std::memcpy(out.data(), config.data() + offset, out.size());
        return Status::Success;
    }

    std::array<std::uint8_t, kPciConfigSpaceSize> config{};
    // Public so that tests can read it or change it; it names a class subkey in the registry
    // tests.
    std::string driverKey = "{672377F8-A62F-4ED1-A715-A9DF12816CB3}\\0000";

private:
    std::string instance_;
};

}  // namespace vexa::kernel::test
