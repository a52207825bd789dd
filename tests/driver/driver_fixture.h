// The driver in one process against the kernel stand-in: a fake physical device per
// board, a registry in a temporary root, the virtual clock and manual delivery.
// Clients are simulated as (process identifier, handle) pairs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/device_record.h"
#include "driver/naming.h"
#include "driver/pnp.h"
#include "driver/vexa_ioctl.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/device.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/request.h"

namespace vexa::driver::test {

// Runs the driver in-process with a fake physical device per board that serves a byte array as its
// PCI configuration space, and drives it through the same entry points the host uses.
// DriverFixture::SetUp must run before any board exists, because it installs the virtual clock,
// manual delivery, a registry rooted in a fresh temporary directory and the driver's routines. A
// test then calls makeBoard (class key plus physical device), addDevice and pnp, or startedDevice
// for all three, before open hands a Client's handle to the device. sendRaw, send and call issue
// control requests on that handle, and init, exit and wait fill the process block. TearDown
// removes each attached driver device before deleting its physical device and the registry
// directory.
class FakeBoardPdo : public kernel::PhysicalDevice {
public:
    FakeBoardPdo(std::string instanceNumber, std::string hardwareId, std::string location)
        : instanceNumber_(std::move(instanceNumber)),
          hardwareId_(std::move(hardwareId)),
          location_(std::move(location)) {
        config[0x08] = 0x03;  // revision identifier = board identifier
        config[0x40] = 0x05;  // variant code
    }
    std::string deviceDescription() const override { return "MorvaneQORNET Q4M6-R03"; }
    std::string hardwareId() const override { return hardwareId_; }
    // Ends in the same instance number that makeBoard passes to installClassKey, so the driver's
    // key name and the installed class subkey share that suffix.
    std::string driverKeyName() const override {
        return "{672377F8-A62F-4ED1-A715-A9DF12816CB3}\\" + instanceNumber_;
    }
    std::string instanceId() const override { return hardwareId_ + "\\" + location_; }
    // Fails when configFails is set or the read would pass the end of config; a failed read leaves
    // out untouched and copies nothing partial.
    kernel::Status readConfig(std::uint32_t offset, std::span<std::uint8_t> out) override {
        if (configFails || offset + out.size() > config.size()) {
            return kernel::Status::Unsuccessful;
        }
        std::memcpy(out.data(), config.data() + offset, out.size());
        return kernel::Status::Success;
    }

    // Zero apart from the two bytes set in the constructor; a test may edit it before the driver
    // reads it.
    std::array<std::uint8_t, kernel::kPciConfigSpaceSize> config{};
    bool configFails = false;

private:
    std::string instanceNumber_;
    std::string hardwareId_;
    std::string location_;
};

// A board made with kDemoId starts without resources (see startedDevice); kPciId is the default
// for makeBoard.
inline const std::string kPciId = "PCI\\VEN_1F5A&DEV_0460&REV_03";
inline const std::string kDemoId = "demo\\QORNET";
inline const std::string kClassKey(kClassKeyPath);

// The outcome of one request as the issuer sees it.
struct Outcome {
    // Stays Pending in a snapshot of a request that has not completed.
    kernel::Status status = kernel::Status::Pending;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> buffer;
    bool finished = false;
};

// A request kept alive by the test (for requests that stay pending).
struct Sent {
    // Owning the request keeps a pending one alive until this Sent is destroyed, so a test can
    // complete it later and read it.
    std::unique_ptr<kernel::Request> request;
    // Copies the whole system buffer whatever information says, so bytes past the reported length
    // can also be checked.
    Outcome outcome() const {
        Outcome o;
        o.finished = request->isFinished();
        o.status = request->status();
        o.information = request->information();
        o.buffer.assign(request->systemBuffer(),
                        request->systemBuffer() + request->systemBufferSize());
        return o;
    }
};

// The file object stands for one handle; two Clients with the same pid model one process holding
// two handles.
struct Client {
    std::uint32_t pid = 0;
    kernel::FileObject file;
};

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::setCurrentClock(&clock_);
        kernel::setDeliveryMode(kernel::DeliveryMode::Manual);
        // mkdtemp overwrites the trailing X characters in place, so pattern holds the created path
        // afterwards.
        char pattern[] = "/tmp/vexa-driver-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(kernel::openRegistry(root_), kernel::Status::Success);
        registerDriverRoutines(&driver_);
    }

    void TearDown() override {
        // A physical device whose attached top is itself never reached addDevice, so it gets no
        // RemoveDevice and is only deleted.
        for (auto& [pdo, fake] : boards_) {
            if (kernel::DeviceObject* top = kernel::getAttachedDevice(pdo); top != pdo) {
                pnp(top, kernel::PnpMinor::RemoveDevice);
            }
            kernel::deleteDevice(pdo);
        }
        // The fakes are destroyed here, after their physical devices are deleted, because each
        // physical device refers to its fake.
        boards_.clear();
        // The registry is closed before its root directory is removed.
        kernel::closeRegistry();
        std::filesystem::remove_all(root_);
        kernel::setCurrentClock(nullptr);
    }

    // The host's part of installation: the numbered class subkey with DriverDesc.
    void installClassKey(const std::string& instanceNumber) {
        auto key = kernel::createKey(kClassKey + "\\" + instanceNumber);
        ASSERT_TRUE(key.ok());
        ASSERT_EQ(kernel::setValue(*key, "DriverDesc",
                                   kernel::RegistryValue::string("MorvaneQORNET Q4M6-R03")),
                  kernel::Status::Success);
    }

    // The location is the board's index in boards_, so two boards with one hardware identifier
    // still get different instance identifiers; install=false leaves the class subkey absent.
    FakeBoardPdo& makeBoard(const std::string& instanceNumber = "0000",
                            const std::string& hardwareId = kPciId, bool install = true) {
        if (install) {
            installClassKey(instanceNumber);
        }
        auto fake = std::make_unique<FakeBoardPdo>(instanceNumber, hardwareId,
                                                   std::to_string(boards_.size()));
        // value() assumes creation succeeded.
        kernel::DeviceObject* pdo = kernel::createPhysicalDevice(fake.get()).value();
        FakeBoardPdo& ref = *fake;
        boards_.emplace_back(pdo, std::move(fake));
        return ref;
    }

    // Returns null for a fake this fixture did not make.
    kernel::DeviceObject* pdoOf(const FakeBoardPdo& fake) const {
        for (const auto& [pdo, f] : boards_) {
            if (f.get() == &fake)
                return pdo;
        }
        return nullptr;
    }

    // Add-device; returns the driver's device (top of the stack) or null.
    kernel::DeviceObject* addDevice(FakeBoardPdo& fake) {
        kernel::DeviceObject* pdo = pdoOf(fake);
        // Calls the add-device routine that registerDriverRoutines stored in driver_; on success
        // the driver's device sits on top of the physical device.
        if (!kernel::isSuccess(driver_.addDevice()(&driver_, pdo))) {
            return nullptr;
        }
        return kernel::getAttachedDevice(pdo);
    }

    kernel::Status pnp(kernel::DeviceObject* top, kernel::PnpMinor minor,
                       const kernel::ResourceList* translated = nullptr) {
        // The translated list is passed as both the raw and the translated resources.
        auto request = kernel::Request::pnp(minor);
        if (translated != nullptr) {
            request->setStartResources(*translated, *translated);
        }
        kernel::callDriver(top, *request);
        // PnP requests are expected to complete before callDriver returns.
        EXPECT_TRUE(request->isFinished());
        return request->status();
    }

    // One port range and one level-sensitive interrupt; the vector parameter lets a test give
    // boards different interrupts.
    static kernel::ResourceList boardResources(std::uint32_t vector = 40) {
        kernel::ResourceList list;
        list.ports.push_back({0xE000, 0x20});
        list.interrupts.push_back({5, vector, 1, kernel::InterruptMode::LevelSensitive, true});
        return list;
    }

    // A started device with no board behind it: a demo-bus device takes no resources
    // and starts no board, so its context stays uninitialised with DeviceState 0.
    kernel::DeviceObject* startedDevice(const std::string& instanceNumber = "0000") {
        kernel::DeviceObject* top = addDevice(makeBoard(instanceNumber, kDemoId));
        if (top == nullptr)
            return nullptr;
        EXPECT_EQ(pnp(top, kernel::PnpMinor::StartDevice), kernel::Status::Success);
        EXPECT_EQ(recordOf(top).deviceState.load(), kStateOk);
        return top;
    }

    // Returns only the status; the Create request is freed on return.
    static kernel::Status open(kernel::DeviceObject* top, Client& client) {
        auto request = kernel::Request::create(kernel::MajorFunction::Create);
        request->setFileObject(&client.file);
        request->setRequestorProcessId(client.pid);
        kernel::callDriver(top, *request);
        return request->status();
    }

    static void close(kernel::DeviceObject* top, Client& client) {
        // Cleanup is sent before Close, as for a handle being closed, and each must succeed.
        for (auto major : {kernel::MajorFunction::Cleanup, kernel::MajorFunction::Close}) {
            auto request = kernel::Request::create(major);
            request->setFileObject(&client.file);
            request->setRequestorProcessId(client.pid);
            kernel::callDriver(top, *request);
            EXPECT_EQ(request->status(), kernel::Status::Success);
        }
    }

    // Sends a control request with raw lengths; the request stays alive in the result.
    static Sent sendRaw(kernel::DeviceObject* top, const Client& client, std::uint32_t code,
                        std::span<const std::uint8_t> input, std::uint32_t outputLength) {
        // outputLength may differ from the input length, which is how tests send buffers one byte
        // short.
        Sent sent{kernel::Request::deviceControl(code, input, outputLength)};
        sent.request->setRequestorProcessId(client.pid);
        // The request takes a non-const file object; the const Client keeps callers from changing
        // it.
        sent.request->setFileObject(const_cast<kernel::FileObject*>(&client.file));
        kernel::callDriver(top, *sent.request);
        return sent;
    }

    template <typename Block>
    static Sent send(kernel::DeviceObject* top, const Client& client, std::uint32_t code,
                     const Block& block) {
        // The block's bytes are both input and output length, so the output is exactly sizeof
        // block.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
        return sendRaw(top, client, code, std::span(bytes, sizeof block), sizeof block);
    }

    // Sends a request that completes at once and returns the block as it came back.
    template <typename Block>
    static Block call(kernel::DeviceObject* top, const Client& client, std::uint32_t code,
                      Block block) {
        // Any pending, failed or short answer is reported as a test failure, and the block is
        // still copied back.
        Sent sent = send(top, client, code, block);
        EXPECT_TRUE(sent.request->isFinished());
        EXPECT_EQ(sent.request->status(), kernel::Status::Success);
        EXPECT_EQ(sent.request->information(), sizeof(Block));
        Block out;
        std::memcpy(&out, sent.request->systemBuffer(), sizeof out);
        return out;
    }

    static std::uint32_t init(kernel::DeviceObject* top, const Client& client,
                              std::uint32_t pid = 0) {
        // A zero pid means the client's own; a nonzero one lets a test name another process, as
        // init(top, b, a.pid + 7) does.
        VEXA_PROCESS_BLOCK b{pid ? pid : client.pid, 0};
        return call(top, client, IOCTL_VEXA_INIT, b).result;
    }
    static std::uint32_t exit(kernel::DeviceObject* top, const Client& client,
                              std::uint32_t pid = 0) {
        VEXA_PROCESS_BLOCK b{pid ? pid : client.pid, 0};
        return call(top, client, IOCTL_VEXA_EXIT, b).result;
    }
    // Returns the Sent rather than a block because a wait can stay pending.
    static Sent wait(kernel::DeviceObject* top, const Client& client, std::uint32_t pid = 0) {
        VEXA_WAIT_BLOCK b{0xFFFFFFFF, pid ? pid : client.pid};
        return send(top, client, IOCTL_VEXA_WAIT_EVENT, b);
    }

    static DeviceRecord& record(kernel::DeviceObject* top) { return recordOf(top); }

    // Returns the markers "<no key>" or "<no value>" when lookup fails, and a Dword as decimal
    // text.
    static std::string stringValue(const std::string& path, const std::string& name) {
        auto key = kernel::openKey(path);
        if (!key.ok())
            return "<no key>";
        auto v = kernel::queryValue(*key, name);
        if (!v.ok())
            return "<no value>";
        return v->type == kernel::RegistryValueType::Dword ? std::to_string(v->number) : v->text;
    }
    static bool keyExists(const std::string& path) { return kernel::openKey(path).ok(); }

    // Installed as the current clock in SetUp and removed in TearDown; the delivery mode is not
    // reset there.
    kernel::VirtualClock clock_;
    std::filesystem::path root_;
    kernel::DriverObject driver_{"vexa"};
    // Each physical device paired with the fake that owns its behaviour, in creation order.
    std::vector<std::pair<kernel::DeviceObject*, std::unique_ptr<FakeBoardPdo>>> boards_;
};

}  // namespace vexa::driver::test
