"""A board opened by its device name, with every device export as a method."""

import atexit
import collections
import ctypes
import sys
import threading
import traceback

from ._library import NOTIFY_PROC, lib
from .errors import VexaError, check

DEVICE_NAME_SIZE = 100
FIRM_LINE_SIZE = 1024
MAX_SLAVES = 128
MSG_INPUT_CHANGE = 0x9000
MSG_ERROR_STATUS = 0x9001
ERR_IN_USE = 20003
ERR_NO_MORE_DEVICE = 10051

Device = collections.namedtuple("Device", "name model held")
Device.__doc__ = "A board of the device list: device name, model name, held by another process."
Slave = collections.namedtuple("Slave", "id kind inputs outputs word27 word28")
Slave.__doc__ = ("A slave of the list: ID, kind (input, output, mixed or -), input and output "
                 "points, information words 0x27 and 0x28.")
NetInfo = collections.namedtuple("NetInfo", "word27 word28 word2b word2c word2d word2e word2f")
NetInfo.__doc__ = "A slave's network information words (0x28 is its sensing level)."
ErrorStatus = collections.namedtuple("ErrorStatus", "master slaves")
ErrorStatus.__doc__ = "Master flags, and {slave ID: accumulated status} of the slaves in error."
InitMode = collections.namedtuple("InitMode", "points startup check recovery wdt_output")
InitMode.__doc__ = "The five start-up settings, in the order QorSetInitMode takes them."

_EDGES = {"rising": 1, "falling": 2, "both": 3}


def devices():
    """Every board of the system with its model name: [Device(name, model, held)].
    A board another process holds is listed with held=True and no model."""
    found = []
    index = 0
    while True:
        name = ctypes.create_string_buffer(DEVICE_NAME_SIZE)
        model = ctypes.create_string_buffer(DEVICE_NAME_SIZE)
        result = lib.QorQueryDeviceName(index, name, model)
        if result == ERR_NO_MORE_DEVICE:
            return found
        if result == ERR_IN_USE:
            found.append(Device(name.value.decode(errors="replace"), None, True))
        else:
            check("QorQueryDeviceName", result)
            found.append(Device(name.value.decode(errors="replace"),
                                model.value.decode(errors="replace"), False))
        index += 1


def boards():
    """The device names of the boards present: ["QOR000", ...]."""
    return [device.name for device in devices()]


class _Notices:
    """What one open device of this process delivers: the input-change handlers by
    (slave, point) and the error-status handlers, each with the Board that set it.
    The library calls _deliver on its notification thread of the device."""

    def __init__(self):
        self.boards = 0                          # open Board objects of the device
        self.inputs = collections.defaultdict(list)  # (slave, point) -> [(board, callback, kind)]
        self.errors = []                          # [(board, callback)]


# Guards _devices and every _Notices in it; held only to read or change them, never
# while a callback runs, so callbacks may register, remove and call the library.
_lock = threading.Lock()
_devices = {}  # device id -> _Notices
_open_boards = set()  # boards not closed yet: closed at exit before the interpreter goes


def _deliver_input(device_id, wparam, lparam, _user):
    """The package's one input-change QorNotifyProc (module-level, so it outlives every
    caller's objects); runs on the library's notification thread of the device."""
    try:
        slave = (wparam >> 16) & 0xFFFF
        point = lparam & 0xFFFF
        edge = (lparam >> 16) & 0xFFFF
        with _lock:
            notices = _devices.get(device_id & 0xFFFF)
            handlers = list(notices.inputs.get((slave, point), ())) if notices else []
        name = "rising" if edge == 1 else "falling"
        for _board, callback, kind in handlers:
            if kind & edge:
                _run(callback, slave, point, name)
    except BaseException:  # nothing may unwind into the library's thread
        traceback.print_exc()


def _error_handlers(device_id):
    with _lock:
        notices = _devices.get(device_id & 0xFFFF)
        return [callback for _board, callback in notices.errors] if notices else []


def _run(callback, *args):
    try:
        callback(*args)
    except Exception:
        print("vexa: exception in a notification callback:", file=sys.stderr)
        traceback.print_exc()


def _deliver_error(device_id, _wparam, _lparam, _user):
    """The package's one error-status QorNotifyProc."""
    try:
        for callback in _error_handlers(device_id):
            _run(callback)
    except BaseException:
        traceback.print_exc()


# Kept for the life of the module: the library holds their addresses.
_INPUT_PROC = NOTIFY_PROC(_deliver_input)
_ERROR_PROC = NOTIFY_PROC(_deliver_error)


class Board:
    """A board opened by its device name (QorInit); close() or the end of a with block
    closes it (QorExit). Slave IDs, values and words are ints.

        with vexa.Board("QOR000") as b:
            b.write(0x008, 0xF)
            print(hex(b.read(0x200)))

    A Board that has notification callbacks stays open, and its callbacks keep coming,
    until close() or the end of the program, whether or not the caller keeps the
    object; one without them is closed when it is collected."""

    def __init__(self, name):
        device_id = ctypes.c_int16(-1)
        check("QorInit", lib.QorInit(name.encode(), ctypes.byref(device_id)))
        self.name = name
        self.device_id = device_id.value
        self._closed = False
        with _lock:
            notices = _devices.setdefault(self.device_id, _Notices())
            notices.boards += 1
            _open_boards.add(self)

    def __repr__(self):
        state = "closed" if self._closed else f"id {self.device_id}"
        return f"<vexa.Board {self.name} {state}>"

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()
        return False

    def __del__(self):
        if not getattr(self, "_closed", True) and not self._has_handlers():
            try:
                self.close()
            except VexaError:
                pass

    def _has_handlers(self):
        with _lock:
            notices = _devices.get(self.device_id)
            if notices is None:
                return False
            return any(b is self for hs in notices.inputs.values() for b, _c, _k in hs) or \
                any(b is self for b, _c in notices.errors)

    @property
    def closed(self):
        return self._closed

    def close(self):
        """Removes this Board's callbacks and closes the board (QorExit). Closing from
        inside one of the board's own callbacks makes the library wait about a second
        for its notification thread."""
        if self._closed:
            return
        self._closed = True
        kinds = {}
        with _lock:
            _open_boards.discard(self)
            notices = _devices.get(self.device_id)
            if notices is not None:
                for key, handlers in notices.inputs.items():
                    kept = [h for h in handlers if h[0] is not self]
                    if len(kept) != len(handlers):
                        kinds[key] = _union(kept)
                        handlers[:] = kept
                notices.errors[:] = [h for h in notices.errors if h[0] is not self]
                notices.boards -= 1
                if notices.boards == 0:
                    del _devices[self.device_id]
        for (slave, point), kind in kinds.items():
            if kind == 0 and self.device_id in _devices:
                lib.QorNotifyInputChange(self.device_id, slave, point, 0, None)
        check("QorExit", lib.QorExit(self.device_id))

    def _id(self):
        if self._closed:
            raise ValueError(f"board {self.name} is closed")
        return self.device_id

    # ---- data ----

    def read(self, slave):
        """The input points of an input slave (0x200-0x2FF): bit k is point k."""
        value = ctypes.c_uint64()
        check("QorReadData", lib.QorReadData(self._id(), slave, ctypes.byref(value)))
        return value.value

    def write(self, slave, value):
        """Sets the output points of an output slave (0x000-0x0FF)."""
        cell = ctypes.c_uint64(_u64(value))
        check("QorWriteData", lib.QorWriteData(self._id(), slave, ctypes.byref(cell)))

    def echo(self, slave):
        """The output points of an output slave as last written."""
        value = ctypes.c_uint64()
        check("QorEchoBackData", lib.QorEchoBackData(self._id(), slave, ctypes.byref(value)))
        return value.value

    def read_many(self, slaves):
        """The inputs of 1 to 127 slaves in one request, in the order given."""
        return self._many("QorReadMultiData", lib.QorReadMultiData, slaves)

    def echo_many(self, slaves):
        """The outputs of 1 to 127 slaves as last written, in one request."""
        return self._many("QorEchoBackMultiData", lib.QorEchoBackMultiData, slaves)

    def write_many(self, values):
        """Writes {slave: value} (or (slave, value) pairs) of 1 to 127 slaves at once."""
        pairs = list(values.items() if hasattr(values, "items") else values)
        ids = (ctypes.c_int16 * max(len(pairs), 1))(*[_i16(s) for s, _v in pairs])
        cells = (ctypes.c_uint64 * max(len(pairs), 1))(*[_u64(v) for _s, v in pairs])
        check("QorWriteMultiData", lib.QorWriteMultiData(self._id(), len(pairs), ids, cells))

    def _many(self, call, function, slaves):
        slaves = list(slaves)
        ids = (ctypes.c_int16 * max(len(slaves), 1))(*[_i16(s) for s in slaves])
        cells = (ctypes.c_uint64 * max(len(slaves), 1))()
        check(call, function(self._id(), len(slaves), ids, cells))
        return [cells[i] for i in range(len(slaves))]

    def read_raw(self):
        """The 16 words of the input image."""
        words = (ctypes.c_uint16 * 16)()
        check("QorReadRawData", lib.QorReadRawData(self._id(), words))
        return list(words)

    def echo_raw(self):
        """The 16 words of the output image."""
        words = (ctypes.c_uint16 * 16)()
        check("QorEchoBackRawData", lib.QorEchoBackRawData(self._id(), words))
        return list(words)

    # ---- slaves ----

    def slaves(self, mode=0):
        """The slave list: mode 0 the current one, 1 after re-detecting the slaves
        (takes seconds), 2 refreshed from the board. [Slave(...)] in ID order."""
        count = ctypes.c_int16()
        arrays = [(ctypes.c_int16 * MAX_SLAVES)()] + [(ctypes.c_uint16 * MAX_SLAVES)()
                                                      for _ in range(4)]
        ids, word27, word28, inputs, outputs = arrays
        check("QorGetSlaveInfo", lib.QorGetSlaveInfo(self._id(), ctypes.byref(count), ids, word27,
                                                     word28, inputs, outputs, mode))
        result = []
        for i in range(min(count.value, MAX_SLAVES)):
            kind = ("mixed" if inputs[i] and outputs[i] else "input" if inputs[i] else
                    "output" if outputs[i] else "-")
            result.append(Slave(ids[i] & 0xFFFF, kind, inputs[i], outputs[i], word27[i],
                                word28[i]))
        return result

    def net_info(self, slave):
        """A slave's network information words."""
        info = (ctypes.c_uint16 * 9)()
        check("QorGetSlaveNetInfo", lib.QorGetSlaveNetInfo(self._id(), slave, info))
        return NetInfo(info[0], info[1], info[4], info[5], info[6], info[7], info[8])

    def read_param(self, slave, number):
        """Parameter `number` (1-19) of a slave."""
        value = ctypes.c_int16()
        check("QorReadSlaveParam",
              lib.QorReadSlaveParam(self._id(), slave, number, ctypes.byref(value)))
        return value.value & 0xFFFF

    def write_param(self, slave, number, value):
        """Writes parameter `number` of a slave."""
        check("QorWriteSlaveParam", lib.QorWriteSlaveParam(self._id(), slave, number, value))

    def change_id(self, slave, new_id):
        """Changes a slave's ID on the bus."""
        check("QorRemoteIdChange", lib.QorRemoteIdChange(self._id(), slave, new_id))

    # ---- error status ----

    def errors(self, refresh=False):
        """ErrorStatus(master flags, {slave ID: status} of the slaves in error);
        refresh=True lets the bus processor refresh the status first."""
        master = ctypes.c_uint32()
        count = ctypes.c_int16()
        ids = (ctypes.c_int16 * MAX_SLAVES)()
        status = (ctypes.c_uint32 * MAX_SLAVES)()
        check("QorGetErrorStatus", lib.QorGetErrorStatus(self._id(), ctypes.byref(master),
                                                         ctypes.byref(count), ids, status,
                                                         1 if refresh else 0))
        return ErrorStatus(master.value, {ids[i] & 0xFFFF: status[i]
                                          for i in range(min(count.value, MAX_SLAVES))})

    def reset_errors(self):
        """Clears the error status of the master and the slaves."""
        check("QorResetErrorStatus", lib.QorResetErrorStatus(self._id()))

    # ---- notification ----

    def on_input_change(self, slave, point, callback, edge="both"):
        """Calls callback(slave, point, edge) for each edge ("rising" or "falling") of
        point `point` (0-63) of input slave `slave`; edge= "rising", "falling" or
        "both" chooses which. The callback runs on the library's notification thread
        of the board, one notice at a time; it may call the library (and this Board)."""
        if edge not in _EDGES:
            raise ValueError('edge is "rising", "falling" or "both"')
        if not callable(callback):
            raise TypeError("callback is not callable")
        device = self._id()
        key = (slave & 0xFFFF, point)
        with _lock:
            notices = _devices[device]
            kind = _union(notices.inputs.get(key, [])) | _EDGES[edge]
        check("QorSetInputChangeCallBackProc",
              lib.QorSetInputChangeCallBackProc(device, _INPUT_PROC, None))
        check("QorNotifyInputChange", lib.QorNotifyInputChange(device, slave, point, kind, None))
        with _lock:
            notices.inputs[key].append((self, callback, _EDGES[edge]))

    def remove_input_change(self, slave, point, callback=None):
        """Removes this Board's callbacks of a point (only `callback` when given);
        the board stops reporting the point when no callback is left for it."""
        device = self._id()
        key = (slave & 0xFFFF, point)
        with _lock:
            handlers = _devices[device].inputs.get(key, [])
            handlers[:] = [h for h in handlers
                           if not (h[0] is self and (callback is None or h[1] is callback))]
            kind = _union(handlers)
        check("QorNotifyInputChange", lib.QorNotifyInputChange(device, slave, point, kind, None))

    def on_error_status(self, callback):
        """Calls callback() on each change of the board's error status (errors() then
        tells what changed)."""
        if not callable(callback):
            raise TypeError("callback is not callable")
        device = self._id()
        check("QorSetErrorStatusCallBackProc",
              lib.QorSetErrorStatusCallBackProc(device, _ERROR_PROC, None))
        check("QorNotifyErrorStatus", lib.QorNotifyErrorStatus(device, 0, None))
        with _lock:
            _devices[device].errors.append((self, callback))

    def remove_error_status(self, callback=None):
        """Removes this Board's error-status callbacks (only `callback` when given)."""
        device = self._id()
        with _lock:
            notices = _devices[device]
            notices.errors[:] = [h for h in notices.errors
                                 if not (h[0] is self and (callback is None or h[1] is callback))]
            left = bool(notices.errors)
        if not left:
            check("QorNotifyErrorStatus", lib.QorNotifyErrorStatus(device, 1, None))

    # ---- device control ----

    def reset_device(self):
        """Takes the device back to a clean state (also after a wake from standby)."""
        check("QorResetDevice", lib.QorResetDevice(self._id()))

    def cpu_reset(self):
        """Resets the board's bus processor."""
        check("QorCpuReset", lib.QorCpuReset(self._id()))

    def wdt_enable(self, time_ms):
        """Starts the board watchdog with `time_ms` milliseconds."""
        check("QorWdtEnable", lib.QorWdtEnable(self._id(), 1, time_ms))

    def wdt_disable(self):
        """Stops the board watchdog."""
        check("QorWdtEnable", lib.QorWdtEnable(self._id(), 0, 0))

    def init_mode(self):
        """The five start-up settings: InitMode(points, startup, check, recovery,
        wdt_output)."""
        cells = [ctypes.c_int16() for _ in range(5)]
        check("QorGetInitMode", lib.QorGetInitMode(self._id(), *[ctypes.byref(c) for c in cells],
                                                   None, None))
        return InitMode(*[c.value for c in cells])

    def set_init_mode(self, mode=None, **settings):
        """Stores the five start-up settings (an InitMode, or the fields by name); the
        bus processor is reset with them."""
        mode = (mode or self.init_mode())._replace(**settings)
        check("QorSetInitMode", lib.QorSetInitMode(self._id(), *mode, 0, 0))

    def set_firm_update_mode(self):
        """Switches the bus processor into firmware update mode."""
        check("QorSetFirmUpdateMode", lib.QorSetFirmUpdateMode(self._id()))

    def firm_write(self, line, mode=0):
        """Sends one firmware line (str or bytes, at most 1022 characters; the line feed
        is added); mode 0 programs, 1 verifies."""
        data = line.encode() if isinstance(line, str) else bytes(line)
        data = data.rstrip(b"\r\n") + b"\n"
        if len(data) > FIRM_LINE_SIZE - 1 or b"\0" in data:
            raise ValueError("a firmware line holds at most 1022 characters and no NUL")
        buffer = ctypes.create_string_buffer(data, FIRM_LINE_SIZE)
        check("QorFirmWrite", lib.QorFirmWrite(self._id(), mode, buffer))

    def firm_version(self):
        """The bus processor's firmware version."""
        version = ctypes.c_uint16()
        check("QorGetFirmVersion", lib.QorGetFirmVersion(self._id(), ctypes.byref(version)))
        return version.value

    @property
    def model(self):
        """The board's model name."""
        for device in devices():
            if device.name == self.name:
                return device.model
        return None


def _union(handlers):
    kind = 0
    for handler in handlers:
        kind |= handler[-1]
    return kind


def _u64(value):
    value = int(value)
    if not 0 <= value < 1 << 64:
        raise ValueError(f"{value} is not a 64-bit unsigned value")
    return value


def _i16(slave):
    return ctypes.c_int16(int(slave) & 0xFFFF).value


@atexit.register
def _close_all():
    """Closes the boards still open before the interpreter goes, so no notification
    thread calls into a finished interpreter."""
    with _lock:
        remaining = list(_open_boards)
    for board in remaining:
        try:
            board.close()
        except VexaError:
            pass
