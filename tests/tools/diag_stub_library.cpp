// A stand-in for vexa.dll that lacks the exports named in VEXA_STUB_OMIT_* (to
// prove the monitor's missing-export message). Its exports are never called:
// binding fails before any call.
#define STUB_EXPORT(name)                                          \
    extern "C" __attribute__((visibility("default"))) int name() { \
        return 10999;                                              \
    }

#ifndef VEXA_STUB_OMIT_QorInit
STUB_EXPORT(QorInit)
#endif
#ifndef VEXA_STUB_OMIT_QorExit
STUB_EXPORT(QorExit)
#endif
STUB_EXPORT(QorResetDevice)
STUB_EXPORT(QorGetErrorString)
STUB_EXPORT(QorQueryDeviceName)
STUB_EXPORT(QorGetSlaveInfo)
STUB_EXPORT(QorReadData)
STUB_EXPORT(QorWriteData)
STUB_EXPORT(QorEchoBackData)
STUB_EXPORT(QorReadMultiData)
STUB_EXPORT(QorWriteMultiData)
STUB_EXPORT(QorEchoBackMultiData)
STUB_EXPORT(QorGetErrorStatus)
STUB_EXPORT(QorResetErrorStatus)
STUB_EXPORT(QorNotifyInputChange)
STUB_EXPORT(QorSetInputChangeCallBackProc)
STUB_EXPORT(QorNotifyErrorStatus)
STUB_EXPORT(QorSetErrorStatusCallBackProc)
STUB_EXPORT(QorWdtEnable)
STUB_EXPORT(QorRemoteIdChange)
STUB_EXPORT(QorSetInitMode)
STUB_EXPORT(QorGetInitMode)
STUB_EXPORT(QorWriteSlaveParam)
#ifndef VEXA_STUB_OMIT_QorReadSlaveParam
STUB_EXPORT(QorReadSlaveParam)
#endif
STUB_EXPORT(QorReadRawData)
STUB_EXPORT(QorEchoBackRawData)
STUB_EXPORT(QorGetSlaveNetInfo)
#ifndef VEXA_STUB_OMIT_QorCpuReset
STUB_EXPORT(QorCpuReset)
#endif
