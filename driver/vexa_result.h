/* Result codes of the driver control interface and the library: the one numeric table.
 *
 * Every request block's result field and every library export carry one of these
 * 32-bit codes; 0 is success. The list is an X-macro so that each side can build its
 * own names from the same numbers without the two headers defining clashing symbols:
 *
 *   #define X(word, code) static_assert(QOR_##word == (code), #word);
 *   VEXA_RESULT_CODES(X)
 *   #undef X
 *
 * Entries are (word after "QOR_", numeric value). Only standard C/C++ may include this.
 */
#ifndef VEXA_DRIVER_VEXA_RESULT_H
#define VEXA_DRIVER_VEXA_RESULT_H

#define VEXA_RESULT_CODES(X)      \
    X(OK, 0u)                     \
    X(ERR_RESOURCE, 1u)           \
    X(ERR_INTERRUPT, 2u)          \
    X(ERR_MEMORY, 3u)             \
    X(ERR_REGISTRY, 4u)           \
    X(ERR_RESUMED, 7u)            \
    X(ERR_NO_DRIVER_FILE, 8u)     \
    X(ERR_DLL_VERSION, 9u)        \
    X(ERR_SYS_VERSION, 10u)       \
    X(ERR_VERSION_MISMATCH, 11u)  \
    X(ERR_DEVICE_NAME, 10000u)    \
    X(ERR_ID, 10001u)             \
    X(ERR_DRIVER_CALL, 10002u)    \
    X(ERR_CREATE_FILE, 10003u)    \
    X(ERR_CLOSE_FILE, 10004u)     \
    X(ERR_CREATE_THREAD, 10005u)  \
    X(ERR_NAME_NOT_FOUND, 10050u) \
    X(ERR_NO_MORE_DEVICE, 10051u) \
    X(ERR_BUFFER, 10100u)         \
    X(ERR_WINDOW, 10200u)         \
    X(ERR_CALLBACK, 10300u)       \
    X(ERR_OBJECT_MEMORY, 20000u)  \
    X(ERR_NOT_SUPPORTED, 20001u)  \
    X(ERR_BUSY, 20002u)           \
    X(ERR_IN_USE, 20003u)         \
    X(ERR_NO_PROCESS, 20004u)     \
    X(ERR_SLAVE_ID, 20100u)       \
    X(ERR_DUPLICATE_ID, 20200u)   \
    X(ERR_BLANK_ID, 20201u)       \
    X(ERR_TARGET_ID, 20202u)      \
    X(ERR_PARAM_TARGET, 20210u)   \
    X(ERR_PARAM_VALUE, 20211u)    \
    X(ERR_PARAM_ACCESS, 20212u)   \
    X(ERR_WDT_SETTING, 20213u)    \
    X(ERR_BIT_NUMBER, 20214u)     \
    X(ERR_MASK, 20215u)           \
    X(ERR_SLAVE_COUNT, 20216u)    \
    X(ERR_CHANGE_LOGIC, 20217u)   \
    X(ERR_AUTO_ADDRESS, 20218u)   \
    X(ERR_MASTER, 20500u)         \
    X(ERR_TIMEOUT, 21000u)        \
    X(ERR_POINTS, 25000u)         \
    X(ERR_STARTUP_MODE, 25001u)   \
    X(ERR_CHECK_MODE, 25002u)     \
    X(ERR_RECOVERY_MODE, 25003u)  \
    X(ERR_WDT_OUTPUT, 25004u)     \
    X(ERR_PARAM_NUMBER, 25005u)   \
    X(ERR_FIRM_DATA, 25006u)      \
    X(ERR_FIRM_WRITE, 25007u)

/* Number of entries in VEXA_RESULT_CODES. */
#define VEXA_RESULT_CODE_COUNT 49

#endif /* VEXA_DRIVER_VEXA_RESULT_H */
