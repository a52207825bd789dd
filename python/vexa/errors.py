"""Result codes as exceptions, and their texts in the user's language."""

import os
import codecs

from ._library import lib

import ctypes

ERROR_TEXT_SIZE = 256


def _narrow_encoding():
    """The narrow encoding the library writes texts in: the codeset of LC_ALL, else
    LC_CTYPE, else LANG (UTF-8 when none names one), as the library picks it."""
    for name in ("LC_ALL", "LC_CTYPE", "LANG"):
        value = os.environ.get(name)
        if value:
            break
    else:
        return "utf-8"
    if "." not in value:
        return "utf-8"
    codeset = value.split(".", 1)[1].split("@", 1)[0]
    normalised = "".join(c for c in codeset.lower() if c.isalnum())
    if normalised in ("", "utf8"):
        return "utf-8"
    if normalised in ("eucjp", "ujis"):
        return "euc-jp"
    if normalised in ("sjis", "shiftjis", "mskanji", "pck"):
        return "shift_jis"
    try:
        return codecs.lookup(codeset).name
    except LookupError:
        return "utf-8"


def error_text(code):
    """The text of a result code, in the language of the user's locale (LC_ALL, else
    LC_MESSAGES, else LANG: Japanese for ja, English otherwise)."""
    buffer = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
    result = lib.QorGetErrorString(ctypes.c_int32(code & 0xFFFFFFFF).value, buffer)
    if result != 0:
        raise VexaError("QorGetErrorString", result)
    return buffer.value.decode(_narrow_encoding(), errors="replace")


class VexaError(Exception):
    """A library call that returned a result code other than 0.

    .call  the export's name ("QorReadData")
    .code  the result code (int)
    .text  the code's text in the user's language, from the library
    """

    def __init__(self, call, code, text=None):
        self.call = call
        self.code = int(code)
        if text is None:
            try:
                text = error_text(self.code)
            except VexaError:
                text = "?"
        self.text = text
        super().__init__(f"{call} : {self.code} : {text}")


def check(call, result):
    """Raises VexaError for a result other than 0."""
    if result != 0:
        raise VexaError(call, result)
