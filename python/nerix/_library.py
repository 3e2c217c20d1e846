"""Finds and loads libnerix-client and declares the C calls the package uses.

The library is the file named by the environment variable
NERIX_CLIENT_LIBRARY when that is set (and nothing else then: a name that
does not load is an error, not a reason to take another library); else the
one the build wrote into _location.py (the build tree's library for the
build tree's copy of the package, the installed one for an installed
package), else what the dynamic loader's own search finds.

Calls that a library may lack (an older one) are declared when present and
left out otherwise; has() tells which.
"""

import ctypes
import os
import threading

from .errors import Error

_lock = threading.Lock()
_library = None


class _RenderPage(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("number", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("format", ctypes.c_char_p), ("data", ctypes.c_void_p),
                ("size", ctypes.c_size_t), ("stride", ctypes.c_int)]


class _RenderResult(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("status", ctypes.c_int), ("pages", ctypes.c_int),
                ("page_count", ctypes.c_int), ("server_exit_code", ctypes.c_int), ("server_signal", ctypes.c_int),
                ("error_page", ctypes.c_int), ("error_name", ctypes.c_char * 64),
                ("error_operator", ctypes.c_char * 256), ("message", ctypes.c_char * 1024),
                ("missing_count", ctypes.c_int), ("missing_pages", ctypes.c_char * 256)]


class _RenderOption(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("name", ctypes.c_char_p), ("short_name", ctypes.c_int),
                ("takes_value", ctypes.c_int), ("engine_only", ctypes.c_int), ("type", ctypes.c_char_p),
                ("group", ctypes.c_char_p), ("value_name", ctypes.c_char_p), ("default_value", ctypes.c_char_p),
                ("choices", ctypes.c_char_p), ("help", ctypes.c_char_p), ("gs_name", ctypes.c_char_p),
                ("pdftoppm_name", ctypes.c_char_p)]


class _SessionPage(ctypes.Structure):
    _fields_ = [("number", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("stride", ctypes.c_int), ("rgb", ctypes.c_void_p)]


class _ServerExit(ctypes.Structure):
    _fields_ = [("ended", ctypes.c_int), ("exited", ctypes.c_int), ("exit_code", ctypes.c_int),
                ("signal", ctypes.c_int), ("started_at_ms", ctypes.c_uint64), ("ended_at_ms", ctypes.c_uint64)]


RenderPageCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_RenderPage))
TextCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
SessionPageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_SessionPage))
ErrorCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)

_handle = ctypes.c_void_p
_SIGNATURES = {
    # The render engine (nerix/render_c.h).
    "nerix_render_options_new": (_handle, []),
    "nerix_render_options_free": (None, [_handle]),
    "nerix_render_options_set": (ctypes.c_int, [_handle, ctypes.c_char_p, ctypes.c_char_p]),
    "nerix_render_options_last_error": (ctypes.c_char_p, [_handle]),
    "nerix_render_option_count": (ctypes.c_int, []),
    "nerix_render_option_info": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(_RenderOption)]),
    "nerix_render_document_kind": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
    "nerix_render_output_name": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]),
    "nerix_renderer_new": (_handle, []),
    "nerix_renderer_free": (None, [_handle]),
    "nerix_renderer_render": (ctypes.c_int, [_handle, ctypes.c_char_p, _handle, ctypes.c_char_p, RenderPageCallback,
                                             TextCallback, ctypes.c_void_p, ctypes.POINTER(_RenderResult)]),
    "nerix_renderer_page_count": (ctypes.c_int, [_handle, ctypes.c_char_p, _handle, ctypes.POINTER(_RenderResult)]),
    "nerix_renderer_cancel": (None, [_handle]),
    "nerix_renderer_server_process_id": (ctypes.c_long, [_handle]),
    # Sessions (nerix/client_c.h).
    "nerix_client_new": (_handle, []),
    "nerix_client_free": (None, [_handle]),
    "nerix_client_set_server_path": (ctypes.c_int, [_handle, ctypes.c_char_p]),
    "nerix_client_set_capture_pages": (ctypes.c_int, [_handle, ctypes.c_int, ctypes.c_int]),
    "nerix_client_set_recover_from_errors": (ctypes.c_int, [_handle, ctypes.c_int]),
    "nerix_client_add_environment": (ctypes.c_int, [_handle, ctypes.c_char_p]),
    "nerix_client_set_memory_limit": (ctypes.c_int, [_handle, ctypes.c_uint64]),
    "nerix_client_set_close_timeout": (ctypes.c_int, [_handle, ctypes.c_uint32]),
    "nerix_client_set_text_callback": (ctypes.c_int, [_handle, TextCallback, ctypes.c_void_p]),
    "nerix_client_set_page_callback": (ctypes.c_int, [_handle, SessionPageCallback, ctypes.c_void_p]),
    "nerix_client_set_report_errors": (ctypes.c_int, [_handle, ctypes.c_int]),
    "nerix_client_set_document_name": (ctypes.c_int, [_handle, ctypes.c_char_p]),
    "nerix_client_set_error_callback": (ctypes.c_int, [_handle, ErrorCallback, ctypes.c_void_p]),
    "nerix_client_interpreter_errors": (ctypes.c_int, [_handle]),
    "nerix_client_start": (ctypes.c_int, [_handle]),
    "nerix_client_write": (ctypes.c_int, [_handle, ctypes.c_char_p, ctypes.c_size_t]),
    "nerix_client_sync": (ctypes.c_int, [_handle]),
    "nerix_client_abort": (ctypes.c_int, [_handle]),
    "nerix_client_cancel": (ctypes.c_int, [_handle]),
    "nerix_client_close": (None, [_handle]),
    "nerix_client_running": (ctypes.c_int, [_handle]),
    "nerix_client_exit_status": (ctypes.c_int, [_handle, ctypes.POINTER(_ServerExit)]),
    "nerix_client_server_process_id": (ctypes.c_long, [_handle]),
    "nerix_client_pages_captured": (ctypes.c_int, [_handle]),
    "nerix_client_session_folder": (ctypes.c_size_t, [_handle, ctypes.c_char_p, ctypes.c_size_t]),
    "nerix_client_last_error": (ctypes.c_char_p, [_handle]),
    "nerix_find_server": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
}


class LibraryError(Error, OSError):
    """The client library cannot be loaded."""

    status = 4  # as a server that cannot start


def _candidates():
    named = os.environ.get("NERIX_CLIENT_LIBRARY")
    if named:
        yield named
        return
    try:
        from ._location import LIBRARY_FROM_HERE
    except ImportError:
        pass
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        yield os.path.normpath(os.path.join(here, LIBRARY_FROM_HERE))
    yield "libnerix-client.so.2"


def _declare(lib):
    for name, (result, arguments) in _SIGNATURES.items():
        function = getattr(lib, name, None)
        if function is None:
            continue
        function.restype = result
        function.argtypes = arguments
    return lib


def library():
    """The loaded client library, loaded on first use (LibraryError when it cannot be)."""
    global _library
    with _lock:
        if _library is None:
            failures = []
            for candidate in _candidates():
                try:
                    _library = _declare(ctypes.CDLL(candidate))
                    break
                except OSError as error:
                    failures.append(str(error))
            else:
                raise LibraryError("cannot load the Nerix client library: " + "; ".join(failures))
        return _library


def has(name):
    """Whether the loaded library has the C call `name`."""
    return getattr(library(), name, None) is not None


def library_path():
    """The loaded library's file, as the dynamic loader resolved it."""
    lib = library()
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libnerix-client" in line and "/" in line:
                return line[line.index("/"):].strip()
    return lib._name


def copied_out(function, *arguments):
    """A string that a C call copies into a buffer it is given (size first asked with none)."""
    length = function(*arguments, None, 0)
    buffer = ctypes.create_string_buffer(length + 1)
    function(*arguments, buffer, len(buffer))
    return os.fsdecode(buffer.value)
