"""The Nerix client library for Python, through ctypes over nerix/client_c.h.

    import nerix_client
    with nerix_client.Session(capture_pages=True, resolution=72,
                              on_page=lambda page: ...) as session:
        session.write(b"showpage\\n")
        session.sync()

The library is looked for in this order: the file named by the environment
variable NERIX_CLIENT_LIBRARY; the library installed with this module; the
dynamic loader's own search for libnerix-client.
"""

import ctypes
import os

__all__ = ["Error", "Page", "Session", "find_server", "library"]


class Error(Exception):
    """A failure of the client library, with its text."""


class Page:
    """A finished page: width x height pixels, 3 bytes per pixel (RGB), top row
    first, rows `stride` bytes apart. The pixels are copied out while the
    library hands the page over (its memory is valid only during the on_page
    callback), so a page kept after it stays readable."""

    def __init__(self, number, width, height, stride, pixels):
        self.number = number
        self.width = width
        self.height = height
        self.stride = stride
        self._pixels = ctypes.string_at(pixels, stride * height) if height > 0 else b""

    def rows(self):
        """The page's rows as bytes objects of width * 3 bytes each."""
        row_bytes = self.width * 3
        return [self._pixels[row * self.stride:row * self.stride + row_bytes] for row in range(self.height)]


class _Page(ctypes.Structure):
    _fields_ = [("number", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("stride", ctypes.c_int), ("rgb", ctypes.c_void_p)]


class _ServerExit(ctypes.Structure):
    _fields_ = [("ended", ctypes.c_int), ("exited", ctypes.c_int), ("exit_code", ctypes.c_int),
                ("signal", ctypes.c_int), ("started_at_ms", ctypes.c_uint64), ("ended_at_ms", ctypes.c_uint64)]


_TextCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
_PageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Page))

_library = None


def _library_candidates():
    named = os.environ.get("NERIX_CLIENT_LIBRARY")
    if named:
        yield named
    try:
        from nerix_client_location import LIBRARY_FROM_HERE
        here = os.path.dirname(os.path.abspath(__file__))
        yield os.path.normpath(os.path.join(here, LIBRARY_FROM_HERE))
    except ImportError:
        pass
    yield "libnerix-client.so.2"


def _declare(lib):
    handle = ctypes.c_void_p
    signatures = {
        "nerix_client_new": (handle, []),
        "nerix_client_free": (None, [handle]),
        "nerix_client_set_server_path": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "nerix_client_set_capture_pages": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int]),
        "nerix_client_set_recover_from_errors": (ctypes.c_int, [handle, ctypes.c_int]),
        "nerix_client_add_environment": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "nerix_client_set_memory_limit": (ctypes.c_int, [handle, ctypes.c_uint64]),
        "nerix_client_set_text_callback": (ctypes.c_int, [handle, _TextCallback, ctypes.c_void_p]),
        "nerix_client_set_page_callback": (ctypes.c_int, [handle, _PageCallback, ctypes.c_void_p]),
        "nerix_client_start": (ctypes.c_int, [handle]),
        "nerix_client_write": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_size_t]),
        "nerix_client_sync": (ctypes.c_int, [handle]),
        "nerix_client_abort": (ctypes.c_int, [handle]),
        "nerix_client_cancel": (ctypes.c_int, [handle]),
        "nerix_client_close": (None, [handle]),
        "nerix_client_exit_status": (ctypes.c_int, [handle, ctypes.POINTER(_ServerExit)]),
        "nerix_client_pages_captured": (ctypes.c_int, [handle]),
        "nerix_client_session_folder": (ctypes.c_size_t, [handle, ctypes.c_char_p, ctypes.c_size_t]),
        "nerix_client_last_error": (ctypes.c_char_p, [handle]),
        "nerix_find_server": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def library():
    """The loaded client library (loaded on first use)."""
    global _library
    if _library is None:
        failures = []
        for candidate in _library_candidates():
            try:
                _library = _declare(ctypes.CDLL(candidate))
                break
            except OSError as error:
                failures.append(str(error))
        else:
            raise Error("cannot load the Nerix client library: " + "; ".join(failures))
    return _library


def _copied_out(function, *arguments):
    length = function(*arguments, None, 0)
    buffer = ctypes.create_string_buffer(length + 1)
    function(*arguments, buffer, len(buffer))
    return os.fsdecode(buffer.value)


def find_server():
    """The server that a session without server_path starts ("" when none)."""
    return _copied_out(library().nerix_find_server)


class Session:
    """One server session. Options are those of nerix::ServerOptions
    (memory_limit in bytes, 0 for none); on_text gets the interpreter's text
    (str), on_page a Page. Both run on the library's pump thread; an
    exception raised in one is kept and raised by the next call of the
    session."""

    def __init__(self, server_path="", capture_pages=False, resolution=72, recover_from_errors=True,
                 environment=(), memory_limit=0, on_text=None, on_page=None):
        self._lib = library()
        self._handle = self._lib.nerix_client_new()
        if not self._handle:
            raise Error("out of memory")
        self._callback_error = None
        self._on_text = on_text
        self._on_page = on_page
        # ctypes callbacks must outlive the session's pump thread.
        self._text_callback = _TextCallback(self._deliver_text)
        self._page_callback = _PageCallback(self._deliver_page)
        lib, handle = self._lib, self._handle
        ok = (lib.nerix_client_set_server_path(handle, os.fsencode(server_path))
              and lib.nerix_client_set_capture_pages(handle, int(capture_pages), resolution)
              and lib.nerix_client_set_recover_from_errors(handle, int(recover_from_errors))
              and lib.nerix_client_set_memory_limit(handle, memory_limit)
              and lib.nerix_client_set_text_callback(handle, self._text_callback, None)
              and lib.nerix_client_set_page_callback(handle, self._page_callback, None))
        for entry in environment:
            ok = ok and lib.nerix_client_add_environment(handle, entry.encode())
        if not ok or not lib.nerix_client_start(handle):
            error = self._error()
            self._free()
            raise Error(error)

    def _deliver_text(self, _user, text, length):
        if self._on_text is not None and self._callback_error is None:
            try:
                self._on_text(ctypes.string_at(text, length).decode("latin-1"))
            except BaseException as error:
                self._callback_error = error

    def _deliver_page(self, _user, page):
        if self._on_page is not None and self._callback_error is None:
            value = page.contents
            try:
                self._on_page(Page(value.number, value.width, value.height, value.stride, value.rgb))
            except BaseException as error:
                self._callback_error = error

    def _error(self):
        return self._lib.nerix_client_last_error(self._handle).decode(errors="replace")

    def _check(self, ok):
        if self._callback_error is not None:
            error, self._callback_error = self._callback_error, None
            raise error
        if not ok:
            raise Error(self._error())

    def write(self, data):
        """Feeds PostScript (bytes or str) to the interpreter."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._check(self._lib.nerix_client_write(self._handle, data, len(data)))

    def sync(self):
        """Waits until everything written has run and its output is delivered."""
        self._check(self._lib.nerix_client_sync(self._handle))

    def abort(self):
        self._check(self._lib.nerix_client_abort(self._handle))

    def cancel(self):
        """Stops the session now; True when the server ended on its own."""
        return self._lib.nerix_client_cancel(self._handle) != 0

    def session_folder(self):
        """The session's private folder: the one place the interpreter may
        read a file the caller puts there (and write its own)."""
        return _copied_out(self._lib.nerix_client_session_folder, self._handle)

    def run_file(self, path):
        """Has the interpreter run a file (a PDF, or PostScript) that lies in
        the session folder."""
        escaped = os.fsencode(path).replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
        self.write(b"(" + escaped + b") run\n")

    def pages_captured(self):
        return self._lib.nerix_client_pages_captured(self._handle)

    def exit_status(self):
        """(ended, exited, exit_code, signal) of the server process."""
        status = _ServerExit()
        self._lib.nerix_client_exit_status(self._handle, ctypes.byref(status))
        return status.ended != 0, status.exited != 0, status.exit_code, status.signal

    def close(self):
        """Ends the session (the server runs what was written, then ends)."""
        if self._handle:
            self._lib.nerix_client_close(self._handle)
            self._free()
        self._check(True)

    def _free(self):
        self._lib.nerix_client_free(self._handle)
        self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False
