"""vexa: the QORNET board library (vexa.dll / libvexa.so) for Python, over ctypes.

    import vexa
    print(vexa.boards())                      # ['QOR000']
    with vexa.Board("QOR000") as b:
        b.write(0x008, 0xF)
        print(hex(b.read(0x200)), b.slaves(), b.errors())
        b.on_input_change(0x200, 0, lambda slave, point, edge: print(slave, point, edge))

Failed calls raise VexaError (.call, .code, .text: the code's text in the user's
language, from the library). The library file is found by VEXA_LIBRARY, else in the
system root VEXA_ROOT names, else as libvexa.so (see vexa._library).
"""

from ._library import EXPORT_NAMES, library_path
from .board import (Board, Device, ErrorStatus, InitMode, NetInfo, Slave, boards, devices,
                    MSG_ERROR_STATUS, MSG_INPUT_CHANGE)
from .errors import VexaError, error_text
from . import codes

__all__ = ["Board", "Device", "ErrorStatus", "InitMode", "NetInfo", "Slave", "VexaError",
           "boards", "codes", "devices", "error_text", "library_path", "EXPORT_NAMES",
           "MSG_ERROR_STATUS", "MSG_INPUT_CHANGE"]
