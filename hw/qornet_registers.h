// Register map of the MorvaneQORNET PCI master board: I/O port map, access codes,
// board word addresses, bits, command codes, settings codes, firmware answers and
// PCI identity. Shared by the driver and the board simulator; depends on nothing
// but <cstdint>. Every value the board defines is named here once; where the board's
// firmware fixes a value that the host only passes through, the value chosen for
// this board is stated beside it.
#pragma once

#include <cstdint>

namespace vexa::hw {

using PortOffset = std::uint32_t;    // offset from the base of the board's I/O range
using BoardAddress = std::uint16_t;  // 16-bit word address inside the board
using SlaveId = std::uint16_t;       // 0x000-0x0FF output side, 0x200-0x2FF input side

// ---------------------------------------------------------------------------
// PCI identity
// ---------------------------------------------------------------------------

// Invented identifiers of the "MorvaneQORNET" board (not taken from any register).
inline constexpr std::uint16_t PCI_VENDOR_ID = 0x1F5A;
inline constexpr std::uint16_t PCI_DEVICE_ID = 0x0460;
// Configuration space bytes the host reads: revision identifier = board ID,
// byte 0x40 = board variant code.
inline constexpr std::uint8_t PCI_CFG_REVISION_ID = 0x08;
inline constexpr std::uint8_t PCI_CFG_VARIANT = 0x40;
inline constexpr std::uint8_t PCI_DEFAULT_BOARD_ID = 0x03;
inline constexpr std::uint8_t PCI_DEFAULT_VARIANT = 0x00;
inline constexpr char BOARD_VENDOR_TEXT[] = "MorvaneQORNET";
inline constexpr char BOARD_KEY[] = "Q4M6-R03";  // key and model name of the single board
inline constexpr char BOARD_DESCRIPTION[] = "MorvaneQORNET Q4M6-R03";

// ---------------------------------------------------------------------------
// I/O port map (offsets from the port base of the first I/O range)
// ---------------------------------------------------------------------------

inline constexpr PortOffset PORT_ADDRESS = 0;         // 32-bit write: address | access code
inline constexpr PortOffset PORT_DATA = 4;            // 16/32-bit: even address, double word
inline constexpr PortOffset PORT_DATA_ODD = 6;        // PORT_DATA + 2, 16-bit: odd address
inline constexpr PortOffset PORT_WDT_CONTROL = 8;     // 16-bit write: WDT_OFF / WDT_ON
inline constexpr PortOffset PORT_WDT_TIME = 10;       // 16-bit write: watchdog time value
inline constexpr PortOffset PORT_CPU_RESET = 12;      // 16-bit write: CPU_RESET_REQUEST
inline constexpr PortOffset PORT_UNUSED_14 = 14;      // not used
inline constexpr PortOffset PORT_INT_STATUS = 16;     // 32-bit read (clears); 16-bit write: mask
inline constexpr PortOffset PORT_INT_MASK_HIGH = 18;  // 16-bit write: upper mask
// Length of the I/O range the board decodes.
inline constexpr std::uint32_t PORT_RANGE_LENGTH = 0x20;

// PORT_ADDRESS layout: board address in bits 0-23, access code in bits 24-31.
inline constexpr std::uint32_t ADDRESS_FIELD_MASK = 0x00FFFFFF;
inline constexpr unsigned ACCESS_CODE_SHIFT = 24;
// Access codes. A 16-bit read uses ACCESS_WORD for even and odd addresses alike
// (PORT_DATA for even, PORT_DATA_ODD for odd). A 16-bit write uses ACCESS_WORD
// for an even address through PORT_DATA and ACCESS_WORD_ODD for an odd address
// through PORT_DATA_ODD. A 32-bit read or write through PORT_DATA uses
// ACCESS_DWORD at an even address and covers that word (bits 0-15) and the next
// (bits 16-31).
inline constexpr std::uint8_t ACCESS_WORD = 0x01;
inline constexpr std::uint8_t ACCESS_WORD_ODD = 0x02;
inline constexpr std::uint8_t ACCESS_DWORD = 0x03;

constexpr std::uint32_t addressPortValue(BoardAddress address, std::uint8_t accessCode) {
    return (static_cast<std::uint32_t>(accessCode) << ACCESS_CODE_SHIFT) |
           (static_cast<std::uint32_t>(address) & ADDRESS_FIELD_MASK);
}

// ---------------------------------------------------------------------------
// Board word addresses (register table of the single board, in table order)
// ---------------------------------------------------------------------------

inline constexpr BoardAddress REG_INPUT_AREA = 0x0000;         // 16 words of input image
inline constexpr BoardAddress REG_OUTPUT_AREA = 0x1000;        // 16 words of output image
inline constexpr BoardAddress REG_ERROR_MAP_LOW = 0x2110;      // 16 words, bit per ID 0x000-0x0FF
inline constexpr BoardAddress REG_ERROR_MAP_HIGH = 0x2140;     // 16 words, bit per ID 0x200-0x2FF
inline constexpr BoardAddress REG_UNUSED_2400 = 0x2400;        // not used by the driver
inline constexpr BoardAddress REG_UNUSED_2401 = 0x2401;        // not used by the driver
inline constexpr BoardAddress REG_INIT_SETTINGS = 0x2830;      // five setting words
inline constexpr BoardAddress REG_SETTINGS_KEY = 0x283E;       // unlock / commit codes
inline constexpr BoardAddress REG_SETTINGS_BUSY = 0x283F;      // SETTINGS_BUSY while storing
inline constexpr BoardAddress REG_CPU_ALIVE = 0x2840;          // changes while the CPU runs
inline constexpr BoardAddress REG_MASTER_STATUS = 0x284E;      // MS_* bits
inline constexpr BoardAddress REG_HANDSHAKE = 0x284F;          // HS_* bits
inline constexpr BoardAddress REG_COMMAND = 0x284C;            // command double word (+0x284D)
inline constexpr BoardAddress REG_CMD_KIND = 0x2850;           // KIND_* of a slave access
inline constexpr BoardAddress REG_CMD_TARGET = 0x2851;         // target slave ID
inline constexpr BoardAddress REG_CMD_NEW_ID = 0x2853;         // new ID of an ID change
inline constexpr BoardAddress REG_SLAVE_DIRECTORY = 0x2900;    // + ID: information block address
inline constexpr BoardAddress REG_UNUSED_3000 = 0x3000;        // not used by the driver
inline constexpr BoardAddress REG_STATUS_TABLE_LOW = 0x6800;   // + 2*ID, IDs 0x000-0x0FF
inline constexpr BoardAddress REG_STATUS_TABLE_HIGH = 0x6C00;  // + 2*(ID-0x200), 0x200-0x2FF
inline constexpr BoardAddress REG_FIRM_MODE = 0x7000;          // FIRM_MODE_UPDATE enters update
inline constexpr BoardAddress REG_FIRM_RESULT = 0x7001;        // FIRM_RESULT_* answer
inline constexpr BoardAddress REG_FIRM_COMMAND = 0x7002;       // FIRM_CMD_*
inline constexpr BoardAddress REG_FIRM_BUFFER = 0x7010;        // line buffer, 2 bytes per word
inline constexpr BoardAddress REG_FIRM_VERSION = 0x4910;       // firmware version word
inline constexpr BoardAddress REG_UNUSED_0080 = 0x0080;        // not used by the driver

inline constexpr int REGISTER_COUNT = 26;
// The register addresses in the order of the board table's register array.
inline constexpr BoardAddress REGISTER_TABLE[REGISTER_COUNT] = {
    REG_INPUT_AREA,      REG_OUTPUT_AREA, REG_ERROR_MAP_LOW,    REG_ERROR_MAP_HIGH,
    REG_UNUSED_2400,     REG_UNUSED_2401, REG_INIT_SETTINGS,    REG_SETTINGS_KEY,
    REG_SETTINGS_BUSY,   REG_CPU_ALIVE,   REG_MASTER_STATUS,    REG_HANDSHAKE,
    REG_COMMAND,         REG_CMD_KIND,    REG_CMD_TARGET,       REG_CMD_NEW_ID,
    REG_SLAVE_DIRECTORY, REG_UNUSED_3000, REG_STATUS_TABLE_LOW, REG_STATUS_TABLE_HIGH,
    REG_FIRM_MODE,       REG_FIRM_RESULT, REG_FIRM_COMMAND,     REG_FIRM_BUFFER,
    REG_FIRM_VERSION,    REG_UNUSED_0080,
};

// The board's word address space: 0x0000-0xFFFF.
inline constexpr std::uint32_t BOARD_WORDS = 0x10000;
inline constexpr std::uint32_t BOARD_ADDRESS_MAX = BOARD_WORDS - 1;
// Reads of anything the board does not decode.
inline constexpr std::uint16_t UNDECODED_WORD = 0xFFFF;
inline constexpr std::uint32_t UNDECODED_DWORD = 0xFFFFFFFF;

// Image geometry: point p is bit p % 16 of word p / 16.
inline constexpr int IMAGE_WORDS = 16;
inline constexpr int IMAGE_POINTS = 256;
inline constexpr int ERROR_MAP_WORDS = 16;
inline constexpr int DIRECTORY_WORDS = 0x300;  // indexed by ID; 0x100-0x1FF unused
inline constexpr int SETTINGS_COUNT = 5;
// The board places information blocks in 0x8000-0xFFFF, INFO_BLOCK_WORDS apart;
// the driver always takes a block's address from the directory.
inline constexpr BoardAddress INFO_BLOCK_AREA = 0x8000;
inline constexpr int INFO_BLOCK_WORDS = 0x40;

// ---------------------------------------------------------------------------
// Command channel
// ---------------------------------------------------------------------------

// REG_COMMAND values (low word at 0x284C, high word at 0x284D). The board latches
// a command when word 0x284D is written (by a double-word write at REG_COMMAND
// or a 16-bit write of the odd word).
inline constexpr std::uint32_t CMD_CLEAR = 0x00000000;  // cancels a running command
inline constexpr std::uint32_t CMD_ERROR_RESET = 0x00000001;
inline constexpr std::uint32_t CMD_ADDRESS_RECOGNITION = 0x00000002;
inline constexpr std::uint32_t CMD_STATUS_REFRESH = 0x00000004;
inline constexpr std::uint32_t CMD_SLAVE_ACCESS = 0x00010000;  // kind in REG_CMD_KIND
inline constexpr std::uint32_t CMD_DIRECTORY_REFRESH = 0x00020000;

// REG_CMD_KIND values of CMD_SLAVE_ACCESS.
inline constexpr std::uint16_t ACCESS_KIND_READ = 0;         // slave data into its block
inline constexpr std::uint16_t ACCESS_KIND_WRITE_PARAM = 1;  // block parameters to slave
inline constexpr std::uint16_t ACCESS_KIND_CHANGE_ID = 2;    // REG_CMD_TARGET -> NEW_ID

// REG_HANDSHAKE bits. Writing a command clears HS_COMMAND_DONE at once and sets the
// running bit of address recognition or status refresh; the bus processor clears
// the running bit and sets HS_COMMAND_DONE when the command is done. Every command
// except CMD_CLEAR sets HS_COMMAND_DONE when done.
inline constexpr std::uint16_t HS_COMMAND_DONE = 0x0002;
inline constexpr std::uint16_t HS_RECOGNITION_RUNNING = 0x0010;
inline constexpr std::uint16_t HS_STATUS_REFRESH_RUNNING = 0x0020;

// REG_MASTER_STATUS bits.
inline constexpr std::uint16_t MS_NORMAL_OPERATION = 0x0001;
inline constexpr std::uint16_t MS_TRANSMISSION_POWER_LOW = 0x0002;  // master error
inline constexpr std::uint16_t MS_DPDN_SHORT = 0x0004;              // master error
inline constexpr std::uint16_t MS_MASTER_ERROR = 0x0006;
inline constexpr std::uint16_t MS_PARAM_ACCESS_ERROR = 0x0008;  // last slave access failed
inline constexpr std::uint16_t MS_ID_CHANGE_REFUSED = 0x0010;
inline constexpr std::uint16_t MS_SLAVE_STATUS = 0x0100;  // an error map bit is set

constexpr bool masterReady(std::uint16_t masterStatus) {
    return (masterStatus & MS_NORMAL_OPERATION) != 0 && (masterStatus & MS_MASTER_ERROR) == 0;
}

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------

// Interrupt status (32-bit read of PORT_INT_STATUS returns every latched bit and
// clears them). The line is asserted while a latched bit is not masked.
inline constexpr std::uint32_t INT_INPUT_WORDS = 0x0000FFFF;        // bit w: input word w changed
inline constexpr std::uint32_t INT_SLAVE_STATUS = 0x00010000;       // a slave status appeared
inline constexpr std::uint32_t INT_MASTER_ERROR = 0x00020000;       // a master error appeared
inline constexpr std::uint32_t INT_MASTER_NOT_READY = 0x00040000;   // left normal operation
inline constexpr std::uint32_t INT_DIRECTORY_CHANGED = 0x00080000;  // slave directory changed
inline constexpr std::uint32_t INT_ERROR_SOURCES = 0x000F0000;
inline constexpr std::uint32_t INT_CPU_EVENT = 0x00800000;  // bus-processor event (watchdog)
inline constexpr std::uint32_t INT_UPPER_SHIFT = 16;

// Input-change mask (16-bit write of PORT_INT_STATUS): bit w = 1 masks input word w.
inline constexpr std::uint16_t INPUT_MASK_ALL = 0xFFFF;
// Upper mask (PORT_INT_MASK_HIGH): bit k = 1 masks status bit 16 + k.
inline constexpr std::uint16_t UPPER_MASK_ALL = 0x00FF;
inline constexpr std::uint16_t UPPER_MASK_ERRORS_OFF = 0x007F;  // error sources masked
inline constexpr std::uint16_t UPPER_MASK_ERRORS_ON = 0x0070;   // error sources 16-19 enabled

// ---------------------------------------------------------------------------
// Slaves
// ---------------------------------------------------------------------------

inline constexpr SlaveId SLAVE_ID_SIDE_MASK = 0xFD00;  // valid when ID & mask == 0
inline constexpr SlaveId INPUT_SIDE_BASE = 0x200;
inline constexpr int SLAVE_SLOTS = 512;  // slot = ID (output side), ID - 0x100 (input)
inline constexpr int SIDE_IDS = 256;     // IDs per side, one status double word each
inline constexpr SlaveId SLAVE_ADDRESS_MASK = 0x00FF;  // the address: first image point
inline constexpr int MAX_SLAVE_POINTS = 64;

constexpr bool validSlaveId(SlaveId id) {
    return (id & SLAVE_ID_SIDE_MASK) == 0;
}
constexpr bool inputSideId(SlaveId id) {
    return (id & INPUT_SIDE_BASE) != 0;
}
constexpr int slaveSlot(SlaveId id) {
    return inputSideId(id) ? id - 0x100 : id;
}
constexpr SlaveId slotSlaveId(int slot) {
    return static_cast<SlaveId>(slot < 256 ? slot : slot + 0x100);
}
constexpr int firstPoint(SlaveId id) {
    return id & 0xFF;
}

// Information block word offsets.
inline constexpr int INFO_PARAM_COUNT = 19;
inline constexpr int INFO_PARAM_WRITE = 0x00;     // + n (1-19): parameter n to write
inline constexpr int INFO_PARAM_REPORTED = 0x13;  // + n (1-19): parameter n as reported
inline constexpr int INFO_SLAVE_OWN_ID = 0x27;    // the ID stored in the slave itself
inline constexpr int INFO_SENSING_LEVEL = 0x28;
inline constexpr int INFO_KIND_SIZE = 0x2B;
inline constexpr int INFO_MODEL_CODE = 0x2C;
inline constexpr int INFO_REVISION = 0x2D;     // slave hardware/firmware revision
inline constexpr int INFO_SERIAL_LOW = 0x2E;   // serial number, bits 0-15
inline constexpr int INFO_SERIAL_HIGH = 0x2F;  // serial number, bits 16-31

// INFO_KIND_SIZE word: kind in bits 7-6, (size - 1) in bits 5-0. A mixed slave's
// size counts all its points; it has size / 2 input and size / 2 output points.
inline constexpr std::uint16_t KIND_SHIFT = 6;
inline constexpr std::uint16_t KIND_FIELD = 0x00C0;
inline constexpr std::uint16_t SIZE_FIELD = 0x003F;
inline constexpr std::uint16_t KIND_INPUT = 0;
inline constexpr std::uint16_t KIND_OUTPUT = 1;
inline constexpr std::uint16_t KIND_MIXED = 2;

constexpr std::uint16_t kindSizeWord(std::uint16_t kind, int size) {
    return static_cast<std::uint16_t>((kind << KIND_SHIFT) | ((size - 1) & SIZE_FIELD));
}

// Slave status double word bits (status tables), in bit order.
inline constexpr std::uint32_t SS_HARDWARE_ERROR = 0x00000001;
inline constexpr std::uint32_t SS_DPDN_DISCONNECTION = 0x00000002;
inline constexpr std::uint32_t SS_PARAM_OUT_OF_RANGE = 0x00000004;  // parameter write refused
inline constexpr std::uint32_t SS_PARAM_ACCESS = 0x00000008;        // read-only parameter
inline constexpr std::uint32_t SS_ID_DUPLICATED = 0x00000010;       // found by status refresh
inline constexpr std::uint32_t SS_ID_UNALLOCATED = 0x00000020;
inline constexpr std::uint32_t SS_LOW_VOLTAGE = 0x00010000;
inline constexpr std::uint32_t SS_LOW_SENSING_LEVEL = 0x00020000;
inline constexpr std::uint32_t SS_IO_DISCONNECTION = 0x00040000;
inline constexpr std::uint32_t SS_IO_SHORT_CIRCUIT = 0x00080000;
inline constexpr std::uint32_t SS_IO_POWER_LOW = 0x00200000;

// Master error word as the host reports it (accumulated from the master status
// and the interrupt status), in bit order.
inline constexpr std::uint32_t MF_NOT_READY = 0x00000001;  // seen out of normal operation
inline constexpr std::uint32_t MF_TRANSMISSION_POWER_LOW = 0x00000002;  // = MS bit 1
inline constexpr std::uint32_t MF_DPDN_SHORT = 0x00000004;              // = MS bit 2
inline constexpr std::uint32_t MF_CPU_EVENT = 0x10000000;               // bus-processor event seen

// ---------------------------------------------------------------------------
// Settings store, watchdog, CPU reset
// ---------------------------------------------------------------------------

// Setting words at REG_INIT_SETTINGS + index, with their largest valid value.
inline constexpr int SET_TRANSMISSION_POINTS = 0;  // TP_CODE_*
inline constexpr int SET_STARTUP_MODE = 1;
inline constexpr int SET_DATA_CHECK = 2;
inline constexpr int SET_AUTO_RECOVERY = 3;  // 1: statuses clear when the condition ends
inline constexpr int SET_WDT_OUTPUT = 4;     // WDT_OUTPUT_CLEAR / WDT_OUTPUT_KEEP
inline constexpr std::uint16_t SETTING_MAX[SETTINGS_COUNT] = {3, 1, 16, 1, 1};
inline constexpr std::uint16_t SETTING_DEFAULT[SETTINGS_COUNT] = {3, 0, 0, 0, 0};
inline constexpr std::uint16_t TP_CODE_32 = 0;
inline constexpr std::uint16_t TP_CODE_64 = 1;
inline constexpr std::uint16_t TP_CODE_128 = 2;
inline constexpr std::uint16_t TP_CODE_256 = 3;
inline constexpr std::uint16_t WDT_OUTPUT_CLEAR = 0;
inline constexpr std::uint16_t WDT_OUTPUT_KEEP = 1;

constexpr int transmissionPoints(std::uint16_t tpCode) {
    return tpCode == TP_CODE_32    ? 32
           : tpCode == TP_CODE_64  ? 64
           : tpCode == TP_CODE_128 ? 128
                                   : 256;
}

// REG_SETTINGS_KEY: write SETTINGS_UNLOCK_CODE, then the five setting words, then
// SETTINGS_COMMIT_CODE. Setting writes without the unlock code are ignored; any
// other key value locks again and discards the written words. REG_SETTINGS_BUSY
// reads SETTINGS_BUSY while the settings are stored. Stored settings take effect
// at the next CPU reset.
inline constexpr std::uint16_t SETTINGS_UNLOCK_CODE = 0xA55A;
inline constexpr std::uint16_t SETTINGS_COMMIT_CODE = 0x5AA5;
inline constexpr std::uint16_t SETTINGS_BUSY = 1;

// Watchdog: PORT_WDT_TIME takes the time in milliseconds (unsigned); writing it
// again while the watchdog runs restarts it.
inline constexpr std::uint16_t WDT_OFF = 0;
inline constexpr std::uint16_t WDT_ON = 1;
inline constexpr std::uint32_t WDT_TIME_UNIT_NS = 1'000'000;

inline constexpr std::uint16_t CPU_RESET_REQUEST = 2;

// ---------------------------------------------------------------------------
// Firmware update
// ---------------------------------------------------------------------------

inline constexpr std::uint16_t FIRM_MODE_UPDATE = 1;
// REG_FIRM_COMMAND: FIRM_CMD_IDLE clears the answer, then one of the line commands
// processes the line in REG_FIRM_BUFFER (earlier byte in bits 0-7, later byte in
// bits 8-15, ended by a line feed). Lines are Intel HEX records.
inline constexpr std::uint16_t FIRM_CMD_IDLE = 0;
inline constexpr std::uint16_t FIRM_CMD_PROGRAM = 1;  // program the record
inline constexpr std::uint16_t FIRM_CMD_VERIFY = 2;   // compare the record with memory
// REG_FIRM_RESULT answers.
inline constexpr std::uint16_t FIRM_RESULT_BUSY = 0x0000;
inline constexpr std::uint16_t FIRM_RESULT_ACCEPTED = 0x0001;
inline constexpr std::uint16_t FIRM_RESULT_IMAGE_COMPLETE = 0x0002;  // end record accepted
inline constexpr std::uint16_t FIRM_RESULT_REJECTED = 0x8000;
inline constexpr std::uint16_t FIRM_RESULT_WRITE_FAILED = 0x8001;
inline constexpr int FIRM_BUFFER_WORDS = 512;
// Firmware memory size and where an image keeps its version word (little-endian);
// a complete image sets REG_FIRM_VERSION at the next CPU reset.
inline constexpr std::uint32_t FIRM_IMAGE_SIZE = 0x20000;
inline constexpr std::uint32_t FIRM_VERSION_OFFSET = 0x00F0;

}  // namespace vexa::hw
