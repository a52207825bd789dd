// Block fuzzer: frames a client library never sends, on raw handle connections to
// vexa-devhost with the board driver and a simulated board (request ledger on),
// beside a well-behaved reader (reliability_reader_client). Seeded: VEXA_SEED
// replays a run. A random pass draws each frame from every kind in the table below;
// then a pass aimed at each of the 26 control codes sends blocks of around its
// block's size, half of them naming this process where the block has a process id
// (after registering it), so that the handlers go past the sender check.
//
// Passes when every well-formed frame is answered by a Reply of its own request id
// with a defined status (a request left pending is cancelled and answered), every
// malformed frame ends its connection without a Reply, the host still serves and
// stops cleanly with a clean ledger, and the reader's slowest read stays under 1 s.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vexa_ioctl.h"
#include "platform/ipc/block_codec.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "tests/reliability/host_figures.h"
#include "tests/reliability/one_board_host.h"
#include "tests/reliability/reader.h"
#include "tests/reliability/suite.h"
#include "tests/support/host_fixture.h"
#include "tests/support/raw_handle.h"

namespace vexa::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_FUZZ_SANITIZED 1
#endif
#endif
#ifdef VEXA_FUZZ_SANITIZED
constexpr long kReadLimitUs = 5'000'000;  // sanitized builds run several times slower
#else
constexpr long kReadLimitUs = 1'000'000;
#endif
// Every answer comes within this: the longest wait of a status refresh (10 s) or
// slave access the board leaves unanswered, with room for a loaded machine.
constexpr auto kAnswerLimit = 30s;

// The 26 control codes with the size of their blocks and the offset of the
// block's process id (-1: none). The last four take the bus processor away (the
// settings store with its CPU reset, a CPU reset, firmware update mode): they run
// only in their own aimed passes, at the end, so that the rest of the run talks to
// a board that answers its commands; the board is busy with them for up to a
// second, with the device lock held as its dialogue requires, so the well-behaved
// reader's bound applies before them (its figures during them are reported).
struct Code {
    std::uint32_t code;
    std::uint32_t size;
    int processIdAt;
};
constexpr std::size_t kCodesKeepingTheProcessor = 22;
const Code kCodes[] = {
    {IOCTL_VEXA_INIT, sizeof(VEXA_PROCESS_BLOCK), 0},
    {IOCTL_VEXA_EXIT, sizeof(VEXA_PROCESS_BLOCK), 0},
    {IOCTL_VEXA_RESET_DEVICE, sizeof(VEXA_PROCESS_BLOCK), 0},
    {IOCTL_VEXA_QUERY_DEVICE_NAME, sizeof(VEXA_DEVICE_NAME_BLOCK), -1},
    {IOCTL_VEXA_GET_SLAVE_INFO, sizeof(VEXA_SLAVE_INFO_BLOCK), -1},
    {IOCTL_VEXA_DATA, sizeof(VEXA_DATA_BLOCK), -1},
    {IOCTL_VEXA_GET_ERROR_STATUS, sizeof(VEXA_ERROR_STATUS_BLOCK), -1},
    {IOCTL_VEXA_RESET_ERROR_STATUS, sizeof(VEXA_RESULT_BLOCK), -1},
    {IOCTL_VEXA_NOTIFY_INPUT_CHANGE, sizeof(VEXA_NOTIFY_INPUT_BLOCK), 8},
    {IOCTL_VEXA_NOTIFY_ERROR_STATUS, sizeof(VEXA_NOTIFY_ERROR_BLOCK), 0},
    {IOCTL_VEXA_WDT_ENABLE, sizeof(VEXA_WDT_BLOCK), -1},
    {IOCTL_VEXA_WAIT_EVENT, sizeof(VEXA_WAIT_BLOCK), 4},
    {IOCTL_VEXA_GET_INPUT_CHANGE, sizeof(VEXA_INPUT_CHANGE_BLOCK), 409604},
    {IOCTL_VEXA_GET_ERROR_CHANGE, sizeof(VEXA_ERROR_CHANGE_BLOCK), 4},
    {IOCTL_VEXA_REMOTE_ID_CHANGE, sizeof(VEXA_ID_CHANGE_BLOCK), -1},
    {IOCTL_VEXA_GET_INIT_MODE, sizeof(VEXA_INIT_MODE_BLOCK), -1},
    {IOCTL_VEXA_WRITE_SLAVE_PARAM, sizeof(VEXA_SLAVE_PARAM_BLOCK), -1},
    {IOCTL_VEXA_READ_SLAVE_PARAM, sizeof(VEXA_SLAVE_PARAM_BLOCK), -1},
    {IOCTL_VEXA_READ_RAW_DATA, sizeof(VEXA_RAW_DATA_BLOCK), -1},
    {IOCTL_VEXA_ECHO_BACK_RAW_DATA, sizeof(VEXA_RAW_DATA_BLOCK), -1},
    {IOCTL_VEXA_GET_SLAVE_NET_INFO, sizeof(VEXA_NET_INFO_BLOCK), -1},
    {IOCTL_VEXA_GET_FIRM_VERSION, sizeof(VEXA_FIRM_VERSION_BLOCK), -1},
    {IOCTL_VEXA_SET_INIT_MODE, sizeof(VEXA_INIT_MODE_BLOCK), -1},
    {IOCTL_VEXA_CPU_RESET, sizeof(VEXA_RESULT_BLOCK), -1},
    {IOCTL_VEXA_SET_FIRM_UPDATE_MODE, sizeof(VEXA_RESULT_BLOCK), -1},
    {IOCTL_VEXA_FIRM_WRITE, sizeof(VEXA_FIRM_DATA_BLOCK), -1},
};
static_assert(std::size(kCodes) == VEXA_IOCTL_CODE_COUNT);

// The statuses a Reply may carry.
const std::map<std::uint32_t, const char*> kDefinedStatuses = {
    {0x00000000, "Success"},
    {0xC0000023, "BufferTooSmall"},
    {0xC0000120, "Cancelled"},
    {0xC000000D, "InvalidParameter"},
    {0xC000009A, "InsufficientResources"},
    {0xC0000010, "InvalidDeviceRequest"},
    {0xC000000E, "NoSuchDevice"},
    {0xC0000056, "DeletePending"},
};

// One fuzzed frame: the messages to send, and whether the host must run it
// (well-formed: a Reply comes) or end the connection (malformed).
struct Fuzzed {
    std::vector<std::vector<std::uint8_t>> messages;
    bool wellFormed = true;
    std::uint32_t code = 0;
    std::uint32_t inputLength = 0;
    std::uint32_t outputLength = 0;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    std::uint64_t next() { return random_(); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

    // A block: random bytes, a random share of them zero.
    std::vector<std::uint8_t> block(std::size_t n) {
        std::vector<std::uint8_t> b(n);
        const std::uint32_t zeroPercent = below(101);
        for (auto& byte : b) {
            byte = below(100) < zeroPercent ? 0 : static_cast<std::uint8_t>(random_());
        }
        return b;
    }

    // A length around `size`: zero, short, exact, long, far off, the largest.
    std::uint32_t lengthAround(std::uint32_t size) {
        switch (below(8)) {
            case 0:
                return 0;
            case 1:
                return size > 0 ? below(size) : 0;
            case 2:
                return size > 0 ? size - 1 : 0;
            case 3:
                return size + 1 + below(16);
            case 4:
                return below(8192);
            case 5:
                return below(100) < 10 ? ipc::kMaxBlockSize : below(65536);
            default:
                return size;
        }
    }

private:
    std::mt19937_64 random_;
};

// A well-formed Control frame, cut into messages as a client sends it.
Fuzzed control(std::uint64_t id, std::uint32_t code, const std::vector<std::uint8_t>& block,
               std::uint32_t outputLength) {
    ipc::FrameHeader h;
    h.kind = static_cast<std::uint16_t>(ipc::FrameKind::Control);
    h.requestId = id;
    h.controlCode = code;
    h.inputLength = static_cast<std::uint32_t>(block.size());
    h.outputLength = outputLength;
    Fuzzed out;
    if (block.size() > ipc::kMaxBlockSize || outputLength > ipc::kMaxBlockSize) {
        // Over the limit: the header alone, which the host must refuse.
        out.wellFormed = false;
        out.code = code;
        out.inputLength = h.inputLength;
        out.outputLength = outputLength;
        out.messages.emplace_back(reinterpret_cast<const std::uint8_t*>(&h),
                                  reinterpret_cast<const std::uint8_t*>(&h) + sizeof h);
        return out;
    }
    ipc::OutgoingFrame f(h, block.empty() ? nullptr : block.data(), h.inputLength);
    out.code = code;
    out.inputLength = h.inputLength;
    out.outputLength = outputLength;
    for (std::size_t i = 0; i < f.messageCount(); ++i) {
        std::size_t size = 0;
        const std::uint8_t* m = f.message(i, &size);
        out.messages.emplace_back(m, m + size);
    }
    return out;
}

// One message: a header as given and `payload` bytes after it.
Fuzzed raw(const ipc::FrameHeader& h, const std::vector<std::uint8_t>& payload, bool wellFormed) {
    Fuzzed out;
    out.wellFormed = wellFormed;
    out.code = h.controlCode;
    out.inputLength = h.inputLength;
    out.outputLength = h.outputLength;
    std::vector<std::uint8_t> m(sizeof h + payload.size());
    std::memcpy(m.data(), &h, sizeof h);
    if (!payload.empty()) {
        std::memcpy(m.data() + sizeof h, payload.data(), payload.size());
    }
    out.messages.push_back(std::move(m));
    return out;
}

ipc::FrameHeader header(std::uint64_t id, std::uint32_t code, std::uint32_t in, std::uint32_t out,
                        std::uint32_t payload) {
    ipc::FrameHeader h;
    h.kind = static_cast<std::uint16_t>(ipc::FrameKind::Control);
    h.requestId = id;
    h.controlCode = code;
    h.inputLength = in;
    h.outputLength = out;
    h.payloadLength = payload;
    return h;
}

// The kinds of the random pass.
struct Kind {
    const char* name;
    Fuzzed (*make)(Generator& g, std::uint64_t id);
};
const Kind kKinds[] = {
    {"random code",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t n = g.lengthAround(static_cast<std::uint32_t>(g.below(2048)));
         return control(id, static_cast<std::uint32_t>(g.next()), g.block(n), g.lengthAround(n));
     }},
    {"valid code, random block",
     [](Generator& g, std::uint64_t id) {
         const Code& c = kCodes[g.below(kCodesKeepingTheProcessor)];
         return control(id, c.code, g.block(g.lengthAround(c.size)), g.lengthAround(c.size));
     }},
    {"length over the limit",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t over = ipc::kMaxBlockSize + 1 + g.below(1u << 30);
         const bool input = g.below(2) == 0;
         return raw(header(id, IOCTL_VEXA_DATA, input ? over : 16, input ? 16 : over, 0), {},
                    false);
     }},
    {"payload longer than its encoding may be",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t in = g.below(256);
         const std::uint32_t payload = in + 9 + g.below(64);
         return raw(header(id, IOCTL_VEXA_DATA, in, in, payload), g.block(payload), false);
     }},
    {"message longer than its frame",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t in = 64 + g.below(256);
         return raw(header(id, IOCTL_VEXA_DATA, in, in, g.below(8)), g.block(in), false);
     }},
    {"frame that never ends",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t in = 1024 + g.below(60000);
         // Says more than it sends; the client then closes its side.
         return raw(header(id, IOCTL_VEXA_DATA, in, in, in + 8), g.block(g.below(512)), false);
     }},
    {"zero-free encoding fed garbage",
     [](Generator& g, std::uint64_t id) {
         const std::uint32_t in = g.below(2048);
         const std::uint32_t payload = g.below(in + 9);
         auto garbage = g.block(payload);
         // Now and then a record header that claims a huge run.
         if (payload >= 8 && g.below(2) == 0) {
             const std::uint32_t huge[2] = {static_cast<std::uint32_t>(g.next()),
                                            static_cast<std::uint32_t>(g.next())};
             std::memcpy(garbage.data(), huge, sizeof huge);
         }
         const Code& c = kCodes[g.below(kCodesKeepingTheProcessor)];
         const bool fits = ipc::checkEncoding(garbage.data(), payload, in);
         return raw(header(id, c.code, in, in, payload), garbage, fits);
     }},
    {"bad header",
     [](Generator& g, std::uint64_t id) {
         ipc::FrameHeader h = header(id, IOCTL_VEXA_DATA, 8, 8, 0);
         switch (g.below(3)) {
             case 0:
                 h.magic = static_cast<std::uint32_t>(g.next()) | 1u;  // never the magic (even)
                 break;
             case 1:
                 h.kind = static_cast<std::uint16_t>(4 + g.below(100));
                 break;
             default: {
                 Fuzzed f;
                 f.wellFormed = false;
                 f.messages.push_back(g.block(1 + g.below(sizeof h - 1)));
                 return f;
             }
         }
         return raw(h, {}, false);
     }},
};

// Which answer a frame got.
enum class Answer { Reply, Closed, Silent };

class Connection {
public:
    explicit Connection(std::string socket) : socket_(std::move(socket)) {}
    ~Connection() { drop(); }

    bool open() {
        if (fd_ < 0) {
            fd_ = test::openRawHandle(socket_);
        }
        return fd_ >= 0;
    }
    void drop() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        continuation_ = 0;
    }
    int fd() const { return fd_; }

    bool send(const Fuzzed& f) {
        for (const auto& m : f.messages) {
            if (::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
                return false;
            }
        }
        return true;
    }

    // Waits for the Reply of `id`; a request the driver keeps is cancelled once
    // accepted. `status`/`information` of the reply; Closed when the connection
    // ends first; Silent when nothing comes in time.
    Answer await(std::uint64_t id, std::uint32_t* status, std::uint32_t* information,
                 std::string* odd) {
        static thread_local std::uint8_t buf[ipc::kMaxMessage];
        const auto deadline = Clock::now() + kAnswerLimit;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return Answer::Silent;
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return Answer::Closed;
            }
            if (continuation_ > 0) {
                // The rest of an earlier reply's block.
                continuation_ -= std::min<std::size_t>(continuation_, static_cast<std::size_t>(n));
                continue;
            }
            if (static_cast<std::size_t>(n) < sizeof(ipc::FrameHeader)) {
                *odd = "a message shorter than a frame header";
                continue;
            }
            ipc::FrameHeader h;
            std::memcpy(&h, buf, sizeof h);
            if (const std::string e = ipc::checkHostFrame(h); !e.empty()) {
                *odd = "a malformed frame from the host: " + e;
                continue;
            }
            continuation_ =
                h.payloadLength -
                std::min<std::size_t>(h.payloadLength, static_cast<std::size_t>(n) - sizeof h);
            switch (static_cast<ipc::FrameKind>(h.kind)) {
                case ipc::FrameKind::Accepted: {
                    ipc::FrameHeader cancel;
                    cancel.kind = static_cast<std::uint16_t>(ipc::FrameKind::Cancel);
                    cancel.requestId = h.requestId;
                    ::send(fd_, &cancel, sizeof cancel, MSG_NOSIGNAL);
                    continue;
                }
                case ipc::FrameKind::Reply:
                    if (h.requestId != id) {
                        *odd = "reply to request " + std::to_string(h.requestId) + " awaiting " +
                               std::to_string(id);
                    }
                    *status = h.status;
                    *information = h.information;
                    // Its block's continuations are read before the next answer.
                    while (continuation_ > 0) {
                        const ssize_t m = ::recv(fd_, buf, sizeof buf, 0);
                        if (m <= 0) {
                            break;
                        }
                        continuation_ -=
                            std::min<std::size_t>(continuation_, static_cast<std::size_t>(m));
                    }
                    return Answer::Reply;
                default:
                    continue;
            }
        }
    }

private:
    std::string socket_;
    int fd_ = -1;
    std::size_t continuation_ = 0;  // bytes of a reply's block still to come
};

class BlockFuzzer : public OneBoardHost {
protected:
    void SetUp() override { startHost(true); }

    // Sends one frame and checks its answer; false stops the run.
    bool run(Connection& c, const char* kind, const Fuzzed& f, std::uint64_t id) {
        if (!c.open()) {
            ADD_FAILURE() << "cannot open a handle (" << kind << ")";
            return false;
        }
        ++cases_;
        const auto started = Clock::now();
        if (!c.send(f)) {
            // The host ended the connection under a frame it had to refuse.
            EXPECT_FALSE(f.wellFormed) << kind << ": send failed on a well-formed frame ("
                                       << std::strerror(errno) << ", code 0x" << std::hex << f.code
                                       << std::dec << ", " << f.inputLength << " bytes in)";
            c.drop();
            return true;
        }
        if (!f.wellFormed) {
            ::shutdown(c.fd(), SHUT_WR);
        }
        std::uint32_t status = 0;
        std::uint32_t information = 0;
        std::string odd;
        const Answer a = c.await(id, &status, &information, &odd);
        if (f.wellFormed) {
            EXPECT_EQ(a, Answer::Reply)
                << kind << ": request " << id << " (code 0x" << std::hex << f.code << std::dec
                << ", " << f.inputLength << " bytes in, " << f.outputLength << " out) "
                << (a == Answer::Closed ? "ended its connection" : "not answered");
            EXPECT_TRUE(odd.empty()) << kind << ": " << odd;
            if (a != Answer::Reply) {
                return false;
            }
            const auto defined = kDefinedStatuses.find(status);
            EXPECT_NE(defined, kDefinedStatuses.end())
                << kind << ": status 0x" << std::hex << status;
            EXPECT_LE(information, f.outputLength) << kind;
            statuses_[defined != kDefinedStatuses.end() ? defined->second : "other"]++;
            const auto took = Clock::now() - started;
            if (took > slowest_) {
                slowest_ = took;
                std::ostringstream o;
                o << "0x" << std::hex << f.code << std::dec << ":" << f.inputLength
                  << "B:" << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << "ms";
                slowestCase_ = o.str();
            }
            return true;
        }
        EXPECT_EQ(a, Answer::Closed)
            << kind << ": a malformed frame got " << (a == Answer::Reply ? "a reply" : "no end");
        ++closed_;
        c.drop();
        return a == Answer::Closed;
    }

    std::uint64_t cases_ = 0;
    std::uint64_t closed_ = 0;
    std::map<std::string, std::uint64_t> statuses_;
    Clock::duration slowest_{};
    std::string slowestCase_ = "-";
};

TEST_F(BlockFuzzer, EveryFrameGetsADefinedAnswer) {
    Figures figures("block-fuzzer");
    const int randomCases = pick(800, 150000);
    const int aimedCases = pick(25, 4000);
    // A settings store or CPU reset keeps the board for most of a second.
    const int aimedMaintenanceCases = pick(3, 300);
    std::string why;
    auto reader = Reader::start(root_.path(), &why);
    ASSERT_NE(reader, nullptr) << why;
    Generator g(seed());
    Connection c(socket_);
    std::uint64_t id = 0;
    for (int i = 0; i < randomCases; ++i) {
        const Kind& k = kKinds[g.below(std::size(kKinds))];
        ++id;
        if (!run(c, k.name, k.make(g, id), id)) {
            break;
        }
    }
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    for (std::size_t k = 0; k < std::size(kCodes); ++k) {
        const Code& code = kCodes[k];
        if (k == kCodesKeepingTheProcessor) {
            reader->mark();
        }
        // Registered, so that the handlers that want a process go past that check.
        Connection aimed(socket_);
        VEXA_PROCESS_BLOCK init{};
        init.processId = pid;
        std::vector<std::uint8_t> initBlock(sizeof init);
        std::memcpy(initBlock.data(), &init, sizeof init);
        ++id;
        ASSERT_TRUE(
            run(aimed, "register", control(id, IOCTL_VEXA_INIT, initBlock, sizeof init), id));
        const int cases = k < kCodesKeepingTheProcessor ? aimedCases : aimedMaintenanceCases;
        for (int i = 0; i < cases; ++i) {
            const std::uint32_t n = g.below(4) == 0 ? g.lengthAround(code.size) : code.size;
            auto block = g.block(n);
            if (code.processIdAt >= 0 && g.below(2) == 0 &&
                n >= static_cast<std::uint32_t>(code.processIdAt) + 4) {
                std::memcpy(block.data() + code.processIdAt, &pid, 4);
            }
            ++id;
            if (!run(aimed, "aimed", control(id, code.code, block, std::max(n, code.size)), id)) {
                break;
            }
        }
    }
    const std::vector<ReaderPhase> phases = reader->finish();
    ASSERT_EQ(phases.size(), 2u) << "the reader did not finish";
    EXPECT_GT(phases[0].reads, 0);
    EXPECT_LT(phases[0].maxUs, kReadLimitUs) << "a well-behaved read took that long (us)";
    EXPECT_EQ(host_->ctl({"devices"}).status, 0);
    const auto ledger = ledgerOf(*host_);
    EXPECT_EQ(ledger.count("violations") ? ledger.at("violations") : 1, 0u)
        << host_->ctl({"ledger"}).out << host_->stderrText();
    figures.count(cases_);
    std::ostringstream detail;
    detail << "closed=" << closed_;
    for (const auto& [name, n] : statuses_) {
        detail << "," << name << "=" << n;
    }
    detail << ",reader-reads=" << phases[0].reads << ",reader-max-ms=" << phases[0].maxUs / 1000
           << ",reader-failed=" << phases[0].failed
           << ",reader-max-ms-during-maintenance=" << phases[1].maxUs / 1000
           << ",slowest-request=" << slowestCase_;
    figures.detail(detail.str());
}

}  // namespace
}  // namespace vexa::reliability
