/*
 * vexa.h: the application interface of the QORNET board library (vexa.dll / libvexa.so).
 *
 * An application opens a board by its device name with QorInit, receives a 16-bit
 * device id, passes that id to every other export and closes the board with QorExit.
 * Every export returns a 32-bit result code: QOR_OK (0) on success, otherwise one of
 * the QOR_ERR_ codes below; QorGetErrorString gives the text of any code. No export
 * throws or shows anything. Texts cross as NUL-terminated narrow strings in the
 * process's narrow encoding. The caller owns every buffer; outputs are written only
 * on success.
 *
 * Exports built in this version: QorInit, QorExit, QorQueryDeviceName,
 * QorGetErrorString, the eight data exchange exports (QorReadData, QorWriteData,
 * QorEchoBackData, QorReadMultiData, QorWriteMultiData, QorEchoBackMultiData,
 * QorReadRawData, QorEchoBackRawData), the five slave exports and the six error
 * status and notification exports. The others are declared and answer
 * QOR_ERR_NOT_AVAILABLE.
 *
 * Notification messages go to a window of the process's window services: on Linux
 * make one with vexa_window.h (libvexawindow.so, pkg-config vexa).
 *
 * Self-contained: needs only standard headers; usable from C and C++.
 */
#ifndef VEXA_H
#define VEXA_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the exports and of QorNotifyProc: the standard convention of
 * the platform in 64-bit builds, stdcall (callee removes the arguments) in 32-bit builds. */
#if defined(__i386__) || defined(_M_IX86)
#define QORAPI __attribute__((stdcall))
#else
#define QORAPI
#endif

#if defined(QOR_BUILDING_LIBRARY)
#define QOR_EXPORT __attribute__((visibility("default")))
#else
#define QOR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QorResult;

/* A window that receives notification messages (a VexaWindow of vexa_window.h); null
 * for none. */
typedef void* QorWindowHandle;

/* Application callback, run on the library's notification thread of the board.
 * deviceId: 0..0xFFFF; wParam and lParam: exactly those of the matching message. */
typedef void(QORAPI* QorNotifyProc)(uint32_t deviceId, uintptr_t wParam, intptr_t lParam,
                                    void* user);

/* Messages posted to the window named with QorNotifyInputChange / QorNotifyErrorStatus.
 * QOR_MSG_INPUT_CHANGE: wParam bits 16-31 slave ID, bits 0-15 device id;
 *                       lParam bits 16-31 edge (1 rose, 2 fell), bits 0-15 point number.
 * QOR_MSG_ERROR_STATUS: wParam bits 0-15 device id; lParam 0. */
#define QOR_MSG_INPUT_CHANGE 0x9000u
#define QOR_MSG_ERROR_STATUS 0x9001u

/* Result codes, shared with the driver. */
#define QOR_OK 0u
#define QOR_ERR_RESOURCE 1u
#define QOR_ERR_INTERRUPT 2u
#define QOR_ERR_MEMORY 3u
#define QOR_ERR_REGISTRY 4u
#define QOR_ERR_RESUMED 7u
#define QOR_ERR_NO_DRIVER_FILE 8u
#define QOR_ERR_DLL_VERSION 9u
#define QOR_ERR_SYS_VERSION 10u
#define QOR_ERR_VERSION_MISMATCH 11u
#define QOR_ERR_DEVICE_NAME 10000u
#define QOR_ERR_ID 10001u
#define QOR_ERR_DRIVER_CALL 10002u
#define QOR_ERR_CREATE_FILE 10003u
#define QOR_ERR_CLOSE_FILE 10004u
#define QOR_ERR_CREATE_THREAD 10005u
#define QOR_ERR_NAME_NOT_FOUND 10050u
#define QOR_ERR_NO_MORE_DEVICE 10051u
#define QOR_ERR_BUFFER 10100u
#define QOR_ERR_WINDOW 10200u
#define QOR_ERR_CALLBACK 10300u
#define QOR_ERR_OBJECT_MEMORY 20000u
#define QOR_ERR_NOT_SUPPORTED 20001u
#define QOR_ERR_BUSY 20002u
#define QOR_ERR_IN_USE 20003u
#define QOR_ERR_NO_PROCESS 20004u
#define QOR_ERR_SLAVE_ID 20100u
#define QOR_ERR_DUPLICATE_ID 20200u
#define QOR_ERR_BLANK_ID 20201u
#define QOR_ERR_TARGET_ID 20202u
#define QOR_ERR_PARAM_TARGET 20210u
#define QOR_ERR_PARAM_VALUE 20211u
#define QOR_ERR_PARAM_ACCESS 20212u
#define QOR_ERR_WDT_SETTING 20213u
#define QOR_ERR_BIT_NUMBER 20214u
#define QOR_ERR_MASK 20215u
#define QOR_ERR_SLAVE_COUNT 20216u
#define QOR_ERR_CHANGE_LOGIC 20217u
#define QOR_ERR_AUTO_ADDRESS 20218u
#define QOR_ERR_MASTER 20500u
#define QOR_ERR_TIMEOUT 21000u
#define QOR_ERR_POINTS 25000u
#define QOR_ERR_STARTUP_MODE 25001u
#define QOR_ERR_CHECK_MODE 25002u
#define QOR_ERR_RECOVERY_MODE 25003u
#define QOR_ERR_WDT_OUTPUT 25004u
#define QOR_ERR_PARAM_NUMBER 25005u
#define QOR_ERR_FIRM_DATA 25006u
#define QOR_ERR_FIRM_WRITE 25007u

/* Returned by an export of this library version that is declared but not yet
 * provided. Library range; its text is the reserved-code text. Never success. */
#define QOR_ERR_NOT_AVAILABLE 10999u

/* Buffer sizes the exports rely on. */
#define QOR_DEVICE_NAME_SIZE 100 /* QorQueryDeviceName: each of the two buffers */
#define QOR_ERROR_TEXT_SIZE 256  /* QorGetErrorString: the text buffer */
#define QOR_FIRM_LINE_SIZE 1024  /* QorFirmWrite: the line buffer */
#define QOR_MAX_SLAVES 128       /* arrays of QorGetSlaveInfo / QorGetErrorStatus */

/* Library core */
QOR_EXPORT QorResult QORAPI QorInit(const char* deviceName, int16_t* deviceId);
QOR_EXPORT QorResult QORAPI QorExit(int32_t deviceId);

/* Data exchange. Slave IDs: outputs 0x000-0x0FF, inputs 0x200-0x2FF; bit k of a value
 * is point k of the slave. The single-slave exports use the low 16 bits of slaveId;
 * the multi-slave ones take 1 to 127 entries (QOR_ERR_SLAVE_COUNT otherwise). The raw
 * exports give the 16 words of the input (read) or output (echo back) image. Outputs
 * are written only when the result is QOR_OK. */
QOR_EXPORT QorResult QORAPI QorReadData(int32_t deviceId, int32_t slaveId, uint64_t* value);
QOR_EXPORT QorResult QORAPI QorWriteData(int32_t deviceId, int32_t slaveId, const uint64_t* value);
QOR_EXPORT QorResult QORAPI QorEchoBackData(int32_t deviceId, int32_t slaveId, uint64_t* value);
QOR_EXPORT QorResult QORAPI QorReadMultiData(int32_t deviceId, int32_t count,
                                             const int16_t* slaveIds, uint64_t* values);
QOR_EXPORT QorResult QORAPI QorWriteMultiData(int32_t deviceId, int32_t count,
                                              const int16_t* slaveIds, const uint64_t* values);
QOR_EXPORT QorResult QORAPI QorEchoBackMultiData(int32_t deviceId, int32_t count,
                                                 const int16_t* slaveIds, uint64_t* values);
QOR_EXPORT QorResult QORAPI QorReadRawData(int32_t deviceId, uint16_t* words /* [16] */);
QOR_EXPORT QorResult QORAPI QorEchoBackRawData(int32_t deviceId, uint16_t* words /* [16] */);

/* Slave information and parameters */
QOR_EXPORT QorResult QORAPI QorGetSlaveInfo(int32_t deviceId, int16_t* count, int16_t* slaveIds,
                                            uint16_t* word27, uint16_t* word28,
                                            uint16_t* inputPoints, uint16_t* outputPoints,
                                            int32_t mode);
QOR_EXPORT QorResult QORAPI QorGetSlaveNetInfo(int32_t deviceId, int32_t slaveId,
                                               uint16_t* info /* [9] */);
QOR_EXPORT QorResult QORAPI QorReadSlaveParam(int32_t deviceId, int32_t slaveId,
                                              int32_t paramNumber, int16_t* value);
QOR_EXPORT QorResult QORAPI QorWriteSlaveParam(int32_t deviceId, int32_t slaveId,
                                               int32_t paramNumber, int32_t value);
QOR_EXPORT QorResult QORAPI QorRemoteIdChange(int32_t deviceId, int32_t currentSlaveId,
                                              int32_t newSlaveId);

/* Error status and event notification */
QOR_EXPORT QorResult QORAPI QorGetErrorStatus(int32_t deviceId, uint32_t* masterFlags,
                                              int16_t* count, int16_t* slaveIds,
                                              uint32_t* slaveStatus, int32_t refresh);
QOR_EXPORT QorResult QORAPI QorResetErrorStatus(int32_t deviceId);
QOR_EXPORT QorResult QORAPI QorNotifyInputChange(int32_t deviceId, int32_t slaveId,
                                                 int32_t pointNumber, int32_t kind,
                                                 QorWindowHandle window);
QOR_EXPORT QorResult QORAPI QorNotifyErrorStatus(int32_t deviceId, int32_t mode,
                                                 QorWindowHandle window);
QOR_EXPORT QorResult QORAPI QorSetInputChangeCallBackProc(int32_t deviceId, QorNotifyProc proc,
                                                          void* user);
QOR_EXPORT QorResult QORAPI QorSetErrorStatusCallBackProc(int32_t deviceId, QorNotifyProc proc,
                                                          void* user);

/* Device control */
QOR_EXPORT QorResult QORAPI QorResetDevice(int32_t deviceId);
QOR_EXPORT QorResult QORAPI QorCpuReset(int32_t deviceId);
QOR_EXPORT QorResult QORAPI QorWdtEnable(int32_t deviceId, int32_t enable, int32_t timeValue);
QOR_EXPORT QorResult QORAPI QorSetInitMode(int32_t deviceId, int32_t points, int32_t startupMode,
                                           int32_t checkMode, int32_t recoveryMode,
                                           int32_t wdtOutput, int32_t reserved1, int32_t reserved2);
QOR_EXPORT QorResult QORAPI QorGetInitMode(int32_t deviceId, int16_t* points, int16_t* startupMode,
                                           int16_t* checkMode, int16_t* recoveryMode,
                                           int16_t* wdtOutput, int16_t* reserved1,
                                           int16_t* reserved2);
QOR_EXPORT QorResult QORAPI QorSetFirmUpdateMode(int32_t deviceId);
QOR_EXPORT QorResult QORAPI QorFirmWrite(int32_t deviceId, int32_t mode,
                                         const char* line /* [1024] */);
QOR_EXPORT QorResult QORAPI QorGetFirmVersion(int32_t deviceId, uint16_t* version);
QOR_EXPORT QorResult QORAPI QorQueryDeviceName(int32_t index, char* deviceName /* [100] */,
                                               char* modelName /* [100] */);

/* Result texts */
QOR_EXPORT QorResult QORAPI QorGetErrorString(int32_t code, char* text /* [256] */);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_H */
