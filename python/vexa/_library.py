"""The C library (vexa.dll / libvexa.so) loaded with ctypes, every export declared.

Which file is loaded, first match:
  1. VEXA_LIBRARY, a path to the library file;
  2. <VEXA_ROOT>/Windows/System32/vexa.dll, the library of the system root the
     device host serves (as qor uses it);
  3. libvexa.so next to this package in a build tree (build/lib) or installed
     where the dynamic loader finds it.
"""

import ctypes
import ctypes.util
import os
import pathlib

c_result = ctypes.c_uint32

# QorNotifyProc: (device id, wParam, lParam, user). The 32-bit library calls it with
# the stdcall convention, which ctypes names WINFUNCTYPE only on Windows; on Linux the
# 32-bit library is not loaded by a 64-bit Python, so CFUNCTYPE is right for the
# library this interpreter can load.
NOTIFY_PROC = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_ssize_t,
                               ctypes.c_void_p)

P = ctypes.POINTER
i16, u16, i32, u32, u64 = (ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32,
                           ctypes.c_uint64)

# name: argument types, in the order of vexa.h.
_EXPORTS = {
    "QorInit": [ctypes.c_char_p, P(i16)],
    "QorExit": [i32],
    "QorReadData": [i32, i32, P(u64)],
    "QorWriteData": [i32, i32, P(u64)],
    "QorEchoBackData": [i32, i32, P(u64)],
    "QorReadMultiData": [i32, i32, P(i16), P(u64)],
    "QorWriteMultiData": [i32, i32, P(i16), P(u64)],
    "QorEchoBackMultiData": [i32, i32, P(i16), P(u64)],
    "QorReadRawData": [i32, P(u16)],
    "QorEchoBackRawData": [i32, P(u16)],
    "QorGetSlaveInfo": [i32, P(i16), P(i16), P(u16), P(u16), P(u16), P(u16), i32],
    "QorGetSlaveNetInfo": [i32, i32, P(u16)],
    "QorReadSlaveParam": [i32, i32, i32, P(i16)],
    "QorWriteSlaveParam": [i32, i32, i32, i32],
    "QorRemoteIdChange": [i32, i32, i32],
    "QorGetErrorStatus": [i32, P(u32), P(i16), P(i16), P(u32), i32],
    "QorResetErrorStatus": [i32],
    "QorNotifyInputChange": [i32, i32, i32, i32, ctypes.c_void_p],
    "QorNotifyErrorStatus": [i32, i32, ctypes.c_void_p],
    "QorSetInputChangeCallBackProc": [i32, NOTIFY_PROC, ctypes.c_void_p],
    "QorSetErrorStatusCallBackProc": [i32, NOTIFY_PROC, ctypes.c_void_p],
    "QorResetDevice": [i32],
    "QorCpuReset": [i32],
    "QorWdtEnable": [i32, i32, i32],
    "QorSetInitMode": [i32, i32, i32, i32, i32, i32, i32, i32],
    "QorGetInitMode": [i32, P(i16), P(i16), P(i16), P(i16), P(i16), P(i16), P(i16)],
    "QorSetFirmUpdateMode": [i32],
    "QorFirmWrite": [i32, i32, ctypes.c_char_p],
    "QorGetFirmVersion": [i32, P(u16)],
    "QorQueryDeviceName": [i32, ctypes.c_char_p, ctypes.c_char_p],
    "QorGetErrorString": [i32, ctypes.c_char_p],
}


def library_path():
    """The path of the library file this package loads (see the module's text)."""
    explicit = os.environ.get("VEXA_LIBRARY")
    if explicit:
        return explicit
    root = os.environ.get("VEXA_ROOT")
    if root:
        candidate = pathlib.Path(root) / "Windows" / "System32" / "vexa.dll"
        if candidate.is_file():
            return str(candidate)
    here = pathlib.Path(__file__).resolve().parent
    for candidate in (here.parent.parent / "build" / "lib" / "libvexa.so",):
        if candidate.is_file():
            return str(candidate)
    found = ctypes.util.find_library("vexa")
    return found or "libvexa.so"


def _load():
    lib = ctypes.CDLL(library_path())
    for name, argtypes in _EXPORTS.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = c_result
    return lib


try:
    lib = _load()
except OSError as error:  # the import reports it; nothing half-loaded stays behind
    raise ImportError(f"vexa: cannot load the QORNET library ({error}); set VEXA_ROOT "
                      "to the system root or VEXA_LIBRARY to the library file") from error

EXPORT_NAMES = tuple(_EXPORTS)
