/* Driver control interface: the control codes and the request blocks exchanged between
 * the library and vexa.sys.
 *
 * Every request carries exactly one block, sent as the input buffer and returned whole
 * as the output buffer (buffered transfer, input length = output length = block size).
 * The driver works on the block in place, reports the block size as bytes transferred
 * and the outcome in the block's result field (a code from vexa_result.h; the sender
 * sets it to 0 before sending). All integers are little-endian, two's complement; wide
 * text is UTF-16LE, zero-terminated. Fields named reserved are neither read nor written
 * by the driver unless a block's comment says otherwise.
 *
 * Only standard headers; usable from C11 and C++. Layouts are fixed byte for byte and
 * checked below, so the 32-bit and 64-bit library builds send identical blocks.
 */
#ifndef VEXA_DRIVER_VEXA_IOCTL_H
#define VEXA_DRIVER_VEXA_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <assert.h> /* static_assert in C11 */
#endif

#include "driver/vexa_result.h"

/* ---- Control codes ------------------------------------------------------------------
 * Device type 0x22, function 0x800 + n, buffered method, any access:
 * code = 0x220000 + 4 * function. Functions 0x80E-0x813, 0x81D and 0x820-0x822 are not
 * assigned; such a request, or any other unknown code, completes with success, 0 bytes
 * transferred and its block untouched. */
#define VEXA_CTL_CODE(function) (0x00220000u + 4u * (uint32_t)(function))

#define IOCTL_VEXA_INIT VEXA_CTL_CODE(0x800)                 /* 0x222000 VEXA_PROCESS_BLOCK */
#define IOCTL_VEXA_EXIT VEXA_CTL_CODE(0x801)                 /* 0x222004 VEXA_PROCESS_BLOCK */
#define IOCTL_VEXA_RESET_DEVICE VEXA_CTL_CODE(0x802)         /* 0x222008 VEXA_PROCESS_BLOCK */
#define IOCTL_VEXA_QUERY_DEVICE_NAME VEXA_CTL_CODE(0x803)    /* 0x22200c VEXA_DEVICE_NAME_BLOCK */
#define IOCTL_VEXA_GET_SLAVE_INFO VEXA_CTL_CODE(0x804)       /* 0x222010 VEXA_SLAVE_INFO_BLOCK */
#define IOCTL_VEXA_DATA VEXA_CTL_CODE(0x805)                 /* 0x222014 VEXA_DATA_BLOCK */
#define IOCTL_VEXA_GET_ERROR_STATUS VEXA_CTL_CODE(0x806)     /* 0x222018 VEXA_ERROR_STATUS_BLOCK */
#define IOCTL_VEXA_RESET_ERROR_STATUS VEXA_CTL_CODE(0x807)   /* 0x22201c VEXA_RESULT_BLOCK */
#define IOCTL_VEXA_NOTIFY_INPUT_CHANGE VEXA_CTL_CODE(0x808)  /* 0x222020 VEXA_NOTIFY_INPUT_BLOCK */
#define IOCTL_VEXA_NOTIFY_ERROR_STATUS VEXA_CTL_CODE(0x809)  /* 0x222024 VEXA_NOTIFY_ERROR_BLOCK */
#define IOCTL_VEXA_WDT_ENABLE VEXA_CTL_CODE(0x80a)           /* 0x222028 VEXA_WDT_BLOCK */
#define IOCTL_VEXA_WAIT_EVENT VEXA_CTL_CODE(0x80b)           /* 0x22202c VEXA_WAIT_BLOCK */
#define IOCTL_VEXA_GET_INPUT_CHANGE VEXA_CTL_CODE(0x80c)     /* 0x222030 VEXA_INPUT_CHANGE_BLOCK */
#define IOCTL_VEXA_GET_ERROR_CHANGE VEXA_CTL_CODE(0x80d)     /* 0x222034 VEXA_ERROR_CHANGE_BLOCK */
#define IOCTL_VEXA_REMOTE_ID_CHANGE VEXA_CTL_CODE(0x814)     /* 0x222050 VEXA_ID_CHANGE_BLOCK */
#define IOCTL_VEXA_SET_INIT_MODE VEXA_CTL_CODE(0x815)        /* 0x222054 VEXA_INIT_MODE_BLOCK */
#define IOCTL_VEXA_GET_INIT_MODE VEXA_CTL_CODE(0x816)        /* 0x222058 VEXA_INIT_MODE_BLOCK */
#define IOCTL_VEXA_WRITE_SLAVE_PARAM VEXA_CTL_CODE(0x817)    /* 0x22205c VEXA_SLAVE_PARAM_BLOCK */
#define IOCTL_VEXA_READ_SLAVE_PARAM VEXA_CTL_CODE(0x818)     /* 0x222060 VEXA_SLAVE_PARAM_BLOCK */
#define IOCTL_VEXA_READ_RAW_DATA VEXA_CTL_CODE(0x819)        /* 0x222064 VEXA_RAW_DATA_BLOCK */
#define IOCTL_VEXA_ECHO_BACK_RAW_DATA VEXA_CTL_CODE(0x81a)   /* 0x222068 VEXA_RAW_DATA_BLOCK */
#define IOCTL_VEXA_GET_SLAVE_NET_INFO VEXA_CTL_CODE(0x81b)   /* 0x22206c VEXA_NET_INFO_BLOCK */
#define IOCTL_VEXA_CPU_RESET VEXA_CTL_CODE(0x81c)            /* 0x222070 VEXA_RESULT_BLOCK */
#define IOCTL_VEXA_SET_FIRM_UPDATE_MODE VEXA_CTL_CODE(0x81e) /* 0x222078 VEXA_RESULT_BLOCK */
#define IOCTL_VEXA_FIRM_WRITE VEXA_CTL_CODE(0x81f)           /* 0x22207c VEXA_FIRM_DATA_BLOCK */
#define IOCTL_VEXA_GET_FIRM_VERSION VEXA_CTL_CODE(0x823)     /* 0x22208c VEXA_FIRM_VERSION_BLOCK */

/* The 26 served codes with their blocks, as an X-macro: X(code name, block type).
 * The code name expands to its value; #name gives its text. */
#define VEXA_IOCTL_CODES(X)                                    \
    X(IOCTL_VEXA_INIT, VEXA_PROCESS_BLOCK)                     \
    X(IOCTL_VEXA_EXIT, VEXA_PROCESS_BLOCK)                     \
    X(IOCTL_VEXA_RESET_DEVICE, VEXA_PROCESS_BLOCK)             \
    X(IOCTL_VEXA_QUERY_DEVICE_NAME, VEXA_DEVICE_NAME_BLOCK)    \
    X(IOCTL_VEXA_GET_SLAVE_INFO, VEXA_SLAVE_INFO_BLOCK)        \
    X(IOCTL_VEXA_DATA, VEXA_DATA_BLOCK)                        \
    X(IOCTL_VEXA_GET_ERROR_STATUS, VEXA_ERROR_STATUS_BLOCK)    \
    X(IOCTL_VEXA_RESET_ERROR_STATUS, VEXA_RESULT_BLOCK)        \
    X(IOCTL_VEXA_NOTIFY_INPUT_CHANGE, VEXA_NOTIFY_INPUT_BLOCK) \
    X(IOCTL_VEXA_NOTIFY_ERROR_STATUS, VEXA_NOTIFY_ERROR_BLOCK) \
    X(IOCTL_VEXA_WDT_ENABLE, VEXA_WDT_BLOCK)                   \
    X(IOCTL_VEXA_WAIT_EVENT, VEXA_WAIT_BLOCK)                  \
    X(IOCTL_VEXA_GET_INPUT_CHANGE, VEXA_INPUT_CHANGE_BLOCK)    \
    X(IOCTL_VEXA_GET_ERROR_CHANGE, VEXA_ERROR_CHANGE_BLOCK)    \
    X(IOCTL_VEXA_REMOTE_ID_CHANGE, VEXA_ID_CHANGE_BLOCK)       \
    X(IOCTL_VEXA_SET_INIT_MODE, VEXA_INIT_MODE_BLOCK)          \
    X(IOCTL_VEXA_GET_INIT_MODE, VEXA_INIT_MODE_BLOCK)          \
    X(IOCTL_VEXA_WRITE_SLAVE_PARAM, VEXA_SLAVE_PARAM_BLOCK)    \
    X(IOCTL_VEXA_READ_SLAVE_PARAM, VEXA_SLAVE_PARAM_BLOCK)     \
    X(IOCTL_VEXA_READ_RAW_DATA, VEXA_RAW_DATA_BLOCK)           \
    X(IOCTL_VEXA_ECHO_BACK_RAW_DATA, VEXA_RAW_DATA_BLOCK)      \
    X(IOCTL_VEXA_GET_SLAVE_NET_INFO, VEXA_NET_INFO_BLOCK)      \
    X(IOCTL_VEXA_CPU_RESET, VEXA_RESULT_BLOCK)                 \
    X(IOCTL_VEXA_SET_FIRM_UPDATE_MODE, VEXA_RESULT_BLOCK)      \
    X(IOCTL_VEXA_FIRM_WRITE, VEXA_FIRM_DATA_BLOCK)             \
    X(IOCTL_VEXA_GET_FIRM_VERSION, VEXA_FIRM_VERSION_BLOCK)

#define VEXA_IOCTL_CODE_COUNT 26

/* ---- Limits ------------------------------------------------------------------------- */
#define VEXA_MAX_PROCESSES 16     /* registered process identifiers per device */
#define VEXA_MAX_LIST_ENTRIES 128 /* slave list / data / error status entries */
#define VEXA_MODEL_NAME_UNITS 50  /* UTF-16 units of the model name incl. terminator */
#define VEXA_CHANGE_RECORDS 100   /* change records per process */
#define VEXA_INPUT_SLAVES 256     /* entries of a change record: IDs 0x200-0x2FF */
#define VEXA_FIRM_LINE_BYTES 1024 /* firmware line buffer; length 1..1023 */

/* VEXA_DATA_BLOCK operations. */
#define VEXA_DATA_READ 0
#define VEXA_DATA_WRITE 1
#define VEXA_DATA_ECHO_BACK 2

#pragma pack(push, 1)

/* IOCTL_VEXA_INIT, IOCTL_VEXA_EXIT, IOCTL_VEXA_RESET_DEVICE. processId is the sender's
 * own process identifier, never 0. */
typedef struct VEXA_PROCESS_BLOCK {
    uint32_t processId; /* 0 in */
    uint32_t result;    /* 4 out */
} VEXA_PROCESS_BLOCK;

/* IOCTL_VEXA_RESET_ERROR_STATUS, IOCTL_VEXA_CPU_RESET, IOCTL_VEXA_SET_FIRM_UPDATE_MODE. */
typedef struct VEXA_RESULT_BLOCK {
    uint32_t result; /* 0 out */
} VEXA_RESULT_BLOCK;

/* IOCTL_VEXA_QUERY_DEVICE_NAME: the board's model name (not its device name). */
typedef struct VEXA_DEVICE_NAME_BLOCK {
    uint16_t modelName[VEXA_MODEL_NAME_UNITS]; /* 0 out, UTF-16LE, zero-terminated */
    uint32_t result;                           /* 100 out */
} VEXA_DEVICE_NAME_BLOCK;

/* IOCTL_VEXA_GET_SLAVE_INFO. mode: 0 current directory, 1 automatic address
 * recognition, 2 refresh the directory from the board. */
typedef struct VEXA_SLAVE_INFO_BLOCK {
    int16_t count;                                /* 0 out, at most 128 */
    int16_t slaveId[VEXA_MAX_LIST_ENTRIES];       /* 2 out, ascending */
    uint16_t word27[VEXA_MAX_LIST_ENTRIES];       /* 258 out, information word 0x27 */
    uint16_t word28[VEXA_MAX_LIST_ENTRIES];       /* 514 out, information word 0x28 */
    uint16_t inputPoints[VEXA_MAX_LIST_ENTRIES];  /* 770 out */
    uint16_t outputPoints[VEXA_MAX_LIST_ENTRIES]; /* 1026 out */
    int16_t mode;                                 /* 1282 in */
    uint32_t result;                              /* 1284 out */
} VEXA_SLAVE_INFO_BLOCK;

/* IOCTL_VEXA_DATA. operation: VEXA_DATA_READ / _WRITE / _ECHO_BACK, others do nothing.
 * The single-slave library calls send operation and count as one u32 at offset 0
 * (0x0001000n = operation n, count 1). value[i] is stored as its low u32 at 260 + 8i
 * followed by its high u32 (unaligned on purpose; read and write it by value). */
typedef struct VEXA_DATA_BLOCK {
    int16_t operation;                      /* 0 in */
    int16_t count;                          /* 2 in, 1..128 */
    int16_t slaveId[VEXA_MAX_LIST_ENTRIES]; /* 4 in */
    uint64_t value[VEXA_MAX_LIST_ENTRIES];  /* 260 in (write) / out (read, echo back) */
    uint32_t result;                        /* 1284 out */
} VEXA_DATA_BLOCK;

/* IOCTL_VEXA_GET_ERROR_STATUS. The driver clears the whole block except refresh
 * before it fills it. */
typedef struct VEXA_ERROR_STATUS_BLOCK {
    uint32_t masterFlags;                       /* 0 out */
    int16_t count;                              /* 4 out, at most 128 */
    int16_t slaveId[VEXA_MAX_LIST_ENTRIES + 1]; /* 6 out, 128 entries used */
    uint32_t status[VEXA_MAX_LIST_ENTRIES];     /* 264 out */
    int16_t refresh;                            /* 776 in */
    uint16_t reserved;                          /* 778 cleared by the driver */
    uint32_t result;                            /* 780 out */
} VEXA_ERROR_STATUS_BLOCK;

/* IOCTL_VEXA_NOTIFY_INPUT_CHANGE. kind: 0 stop, 1 rising, 2 falling, 3 both. */
typedef struct VEXA_NOTIFY_INPUT_BLOCK {
    int16_t slaveId;    /* 0 in */
    int16_t point;      /* 2 in */
    int16_t kind;       /* 4 in */
    uint16_t reserved;  /* 6 */
    uint32_t processId; /* 8 in */
    uint32_t result;    /* 12 out */
} VEXA_NOTIFY_INPUT_BLOCK;

/* IOCTL_VEXA_NOTIFY_ERROR_STATUS. mode: 0 start, 1 stop. */
typedef struct VEXA_NOTIFY_ERROR_BLOCK {
    uint32_t processId; /* 0 in */
    uint16_t mode;      /* 4 in */
    uint16_t reserved;  /* 6 */
    uint32_t result;    /* 8 out */
} VEXA_NOTIFY_ERROR_BLOCK;

/* IOCTL_VEXA_WDT_ENABLE. enable: 0 stop, 1 start. */
typedef struct VEXA_WDT_BLOCK {
    int16_t enable;  /* 0 in */
    int16_t time;    /* 2 in */
    uint32_t result; /* 4 out */
} VEXA_WDT_BLOCK;

/* IOCTL_VEXA_WAIT_EVENT: the one request that may stay pending. */
typedef struct VEXA_WAIT_BLOCK {
    uint32_t result;    /* 0 out */
    uint32_t processId; /* 4 in */
} VEXA_WAIT_BLOCK;

/* IOCTL_VEXA_GET_INPUT_CHANGE. Record r of rising and record r of falling form one
 * change record; entry k belongs to input slave ID 0x200 + k, bit p = point p. */
typedef struct VEXA_INPUT_CHANGE_BLOCK {
    uint64_t rising[VEXA_CHANGE_RECORDS][VEXA_INPUT_SLAVES];  /* 0 out */
    uint64_t falling[VEXA_CHANGE_RECORDS][VEXA_INPUT_SLAVES]; /* 204800 out */
    int16_t count;                                            /* 409600 out, 0..100 */
    uint16_t zero1;                                           /* 409602 out, 0 */
    uint32_t processId; /* 409604 in; comes back 0 when the records were copied */
    uint32_t result;    /* 409608 out */
    uint32_t zero2;     /* 409612 out, 0 */
} VEXA_INPUT_CHANGE_BLOCK;

/* IOCTL_VEXA_GET_ERROR_CHANGE. */
typedef struct VEXA_ERROR_CHANGE_BLOCK {
    uint32_t changed;   /* 0 out, 1 when an error-status change was signalled */
    uint32_t processId; /* 4 in */
    uint32_t result;    /* 8 out */
} VEXA_ERROR_CHANGE_BLOCK;

/* IOCTL_VEXA_REMOTE_ID_CHANGE. */
typedef struct VEXA_ID_CHANGE_BLOCK {
    int16_t currentId; /* 0 in */
    int16_t newId;     /* 2 in */
    uint32_t result;   /* 4 out */
} VEXA_ID_CHANGE_BLOCK;

/* IOCTL_VEXA_SET_INIT_MODE (in) and IOCTL_VEXA_GET_INIT_MODE (out). SET checks the
 * settings as unsigned 16-bit values in this order: points 0-3 (25000), startupMode
 * 0-1 (25001), checkMode 0-16 (25002), recoveryMode 0-1 (25003), wdtOutput 0-1 (25004). */
typedef struct VEXA_INIT_MODE_BLOCK {
    int16_t points;       /* 0: 0 = 32, 1 = 64, 2 = 128, 3 = 256 points */
    int16_t startupMode;  /* 2 */
    int16_t checkMode;    /* 4 */
    int16_t recoveryMode; /* 6 */
    int16_t wdtOutput;    /* 8 */
    uint16_t reserved;    /* 10 */
    uint32_t result;      /* 12 out */
} VEXA_INIT_MODE_BLOCK;

/* IOCTL_VEXA_READ_SLAVE_PARAM, IOCTL_VEXA_WRITE_SLAVE_PARAM. number: 1..19. */
typedef struct VEXA_SLAVE_PARAM_BLOCK {
    int16_t slaveId;   /* 0 in */
    int16_t number;    /* 2 in */
    int16_t value;     /* 4 in (write) / out (read) */
    uint16_t reserved; /* 6 */
    uint32_t result;   /* 8 out */
} VEXA_SLAVE_PARAM_BLOCK;

/* IOCTL_VEXA_READ_RAW_DATA, IOCTL_VEXA_ECHO_BACK_RAW_DATA. */
typedef struct VEXA_RAW_DATA_BLOCK {
    uint16_t word[16]; /* 0 out, word w = points 16w..16w+15 */
    uint32_t result;   /* 32 out */
} VEXA_RAW_DATA_BLOCK;

/* IOCTL_VEXA_GET_SLAVE_NET_INFO. word: [0] 0x27, [1] 0x28, [2]-[3] left as sent,
 * [4] 0x2B, [5]-[8] 0x2C-0x2F of the slave's information block. */
typedef struct VEXA_NET_INFO_BLOCK {
    int16_t slaveId;  /* 0 in */
    uint16_t word[9]; /* 2 out */
    uint32_t result;  /* 20 out */
} VEXA_NET_INFO_BLOCK;

/* IOCTL_VEXA_FIRM_WRITE. The driver turns byte length-1 into CR and byte length into
 * LF in the block before sending length + 1 bytes to the board. */
typedef struct VEXA_FIRM_DATA_BLOCK {
    int16_t mode;                       /* 0 in */
    int16_t length;                     /* 2 in, 1..1023 */
    uint8_t text[VEXA_FIRM_LINE_BYTES]; /* 4 in */
    uint32_t result;                    /* 1028 out */
} VEXA_FIRM_DATA_BLOCK;

/* IOCTL_VEXA_GET_FIRM_VERSION. */
typedef struct VEXA_FIRM_VERSION_BLOCK {
    uint16_t version;  /* 0 out */
    uint16_t reserved; /* 2 */
    uint32_t result;   /* 4 out */
} VEXA_FIRM_VERSION_BLOCK;

#pragma pack(pop)

/* ---- Layout checks ------------------------------------------------------------------ */
#define VEXA_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define VEXA_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

VEXA_CHECK_SIZE(VEXA_PROCESS_BLOCK, 8);
VEXA_CHECK_OFFSET(VEXA_PROCESS_BLOCK, processId, 0);
VEXA_CHECK_OFFSET(VEXA_PROCESS_BLOCK, result, 4);

VEXA_CHECK_SIZE(VEXA_RESULT_BLOCK, 4);
VEXA_CHECK_OFFSET(VEXA_RESULT_BLOCK, result, 0);

VEXA_CHECK_SIZE(VEXA_DEVICE_NAME_BLOCK, 104);
VEXA_CHECK_OFFSET(VEXA_DEVICE_NAME_BLOCK, modelName, 0);
VEXA_CHECK_OFFSET(VEXA_DEVICE_NAME_BLOCK, result, 100);

VEXA_CHECK_SIZE(VEXA_SLAVE_INFO_BLOCK, 1288);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, count, 0);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, slaveId, 2);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, word27, 258);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, word28, 514);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, inputPoints, 770);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, outputPoints, 1026);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, mode, 1282);
VEXA_CHECK_OFFSET(VEXA_SLAVE_INFO_BLOCK, result, 1284);

VEXA_CHECK_SIZE(VEXA_DATA_BLOCK, 1288);
VEXA_CHECK_OFFSET(VEXA_DATA_BLOCK, operation, 0);
VEXA_CHECK_OFFSET(VEXA_DATA_BLOCK, count, 2);
VEXA_CHECK_OFFSET(VEXA_DATA_BLOCK, slaveId, 4);
VEXA_CHECK_OFFSET(VEXA_DATA_BLOCK, value, 260);
VEXA_CHECK_OFFSET(VEXA_DATA_BLOCK, result, 1284);

VEXA_CHECK_SIZE(VEXA_ERROR_STATUS_BLOCK, 784);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, masterFlags, 0);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, count, 4);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, slaveId, 6);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, status, 264);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, refresh, 776);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, reserved, 778);
VEXA_CHECK_OFFSET(VEXA_ERROR_STATUS_BLOCK, result, 780);

VEXA_CHECK_SIZE(VEXA_NOTIFY_INPUT_BLOCK, 16);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, slaveId, 0);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, point, 2);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, kind, 4);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, reserved, 6);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, processId, 8);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_INPUT_BLOCK, result, 12);

VEXA_CHECK_SIZE(VEXA_NOTIFY_ERROR_BLOCK, 12);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_ERROR_BLOCK, processId, 0);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_ERROR_BLOCK, mode, 4);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_ERROR_BLOCK, reserved, 6);
VEXA_CHECK_OFFSET(VEXA_NOTIFY_ERROR_BLOCK, result, 8);

VEXA_CHECK_SIZE(VEXA_WDT_BLOCK, 8);
VEXA_CHECK_OFFSET(VEXA_WDT_BLOCK, enable, 0);
VEXA_CHECK_OFFSET(VEXA_WDT_BLOCK, time, 2);
VEXA_CHECK_OFFSET(VEXA_WDT_BLOCK, result, 4);

VEXA_CHECK_SIZE(VEXA_WAIT_BLOCK, 8);
VEXA_CHECK_OFFSET(VEXA_WAIT_BLOCK, result, 0);
VEXA_CHECK_OFFSET(VEXA_WAIT_BLOCK, processId, 4);

VEXA_CHECK_SIZE(VEXA_INPUT_CHANGE_BLOCK, 409616);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, rising, 0);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, falling, 204800);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, count, 409600);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, zero1, 409602);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, processId, 409604);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, result, 409608);
VEXA_CHECK_OFFSET(VEXA_INPUT_CHANGE_BLOCK, zero2, 409612);

VEXA_CHECK_SIZE(VEXA_ERROR_CHANGE_BLOCK, 12);
VEXA_CHECK_OFFSET(VEXA_ERROR_CHANGE_BLOCK, changed, 0);
VEXA_CHECK_OFFSET(VEXA_ERROR_CHANGE_BLOCK, processId, 4);
VEXA_CHECK_OFFSET(VEXA_ERROR_CHANGE_BLOCK, result, 8);

VEXA_CHECK_SIZE(VEXA_ID_CHANGE_BLOCK, 8);
VEXA_CHECK_OFFSET(VEXA_ID_CHANGE_BLOCK, currentId, 0);
VEXA_CHECK_OFFSET(VEXA_ID_CHANGE_BLOCK, newId, 2);
VEXA_CHECK_OFFSET(VEXA_ID_CHANGE_BLOCK, result, 4);

VEXA_CHECK_SIZE(VEXA_INIT_MODE_BLOCK, 16);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, points, 0);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, startupMode, 2);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, checkMode, 4);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, recoveryMode, 6);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, wdtOutput, 8);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, reserved, 10);
VEXA_CHECK_OFFSET(VEXA_INIT_MODE_BLOCK, result, 12);

VEXA_CHECK_SIZE(VEXA_SLAVE_PARAM_BLOCK, 12);
VEXA_CHECK_OFFSET(VEXA_SLAVE_PARAM_BLOCK, slaveId, 0);
VEXA_CHECK_OFFSET(VEXA_SLAVE_PARAM_BLOCK, number, 2);
VEXA_CHECK_OFFSET(VEXA_SLAVE_PARAM_BLOCK, value, 4);
VEXA_CHECK_OFFSET(VEXA_SLAVE_PARAM_BLOCK, reserved, 6);
VEXA_CHECK_OFFSET(VEXA_SLAVE_PARAM_BLOCK, result, 8);

VEXA_CHECK_SIZE(VEXA_RAW_DATA_BLOCK, 36);
VEXA_CHECK_OFFSET(VEXA_RAW_DATA_BLOCK, word, 0);
VEXA_CHECK_OFFSET(VEXA_RAW_DATA_BLOCK, result, 32);

VEXA_CHECK_SIZE(VEXA_NET_INFO_BLOCK, 24);
VEXA_CHECK_OFFSET(VEXA_NET_INFO_BLOCK, slaveId, 0);
VEXA_CHECK_OFFSET(VEXA_NET_INFO_BLOCK, word, 2);
VEXA_CHECK_OFFSET(VEXA_NET_INFO_BLOCK, result, 20);

VEXA_CHECK_SIZE(VEXA_FIRM_DATA_BLOCK, 1032);
VEXA_CHECK_OFFSET(VEXA_FIRM_DATA_BLOCK, mode, 0);
VEXA_CHECK_OFFSET(VEXA_FIRM_DATA_BLOCK, length, 2);
VEXA_CHECK_OFFSET(VEXA_FIRM_DATA_BLOCK, text, 4);
VEXA_CHECK_OFFSET(VEXA_FIRM_DATA_BLOCK, result, 1028);

VEXA_CHECK_SIZE(VEXA_FIRM_VERSION_BLOCK, 8);
VEXA_CHECK_OFFSET(VEXA_FIRM_VERSION_BLOCK, version, 0);
VEXA_CHECK_OFFSET(VEXA_FIRM_VERSION_BLOCK, reserved, 2);
VEXA_CHECK_OFFSET(VEXA_FIRM_VERSION_BLOCK, result, 4);

#undef VEXA_CHECK_SIZE
#undef VEXA_CHECK_OFFSET

#endif /* VEXA_DRIVER_VEXA_IOCTL_H */
