"""The low-level channel: one server session, PostScript in, text and pages out.

    with nerix.Session(capture_pages=True, resolution=72) as session:
        session.write(b"showpage\\n")
        session.sync()
        pages = session.take_pages()

Pages are copied out of the server's raster while the library hands them
over, so a page kept after its callback, or after close(), stays valid.
With report_errors (the default) an error the interpreter reports makes the
next write or sync raise nerix.PostScriptError. cancel() may be called from
any thread, also while write or sync blocks in another.
"""

import ctypes
import threading

from . import _library
from .errors import Cancelled, Error, PostScriptError, ServerDied
from .options import c_text
from .page import Page, packed_raster


def find_server():
    """The server that a session without server_path starts ("" when none)."""
    return _library.copied_out(_library.library().nerix_find_server)


class Session:
    """One server session. server_path "" finds the server; memory_limit in
    bytes (0 for none); close_timeout in seconds bounds close(). on_text(str)
    and on_page(Page) run on the library's pump thread; without on_page,
    captured pages are kept for take_pages(). An exception raised in a
    callback is raised again by the next call of the session."""

    def __init__(self, server_path="", capture_pages=False, resolution=72, recover_from_errors=True,
                 environment=(), memory_limit=0, close_timeout=None, report_errors=True, document_name=None,
                 on_text=None, on_page=None):
        self._lib = lib = _library.library()
        server_path = c_text(server_path, "server_path")
        environment = [c_text(entry, "environment") for entry in environment]
        document_name = c_text(document_name, "document_name") if document_name else None
        self._handle = lib.nerix_client_new()
        if not self._handle:
            raise MemoryError("cannot make a session")
        self._lock = threading.Lock()
        self._handle_lock = threading.Lock()
        self._callback_error = None
        self._errors = []
        self._pages = []
        self._on_text = on_text
        self._on_page = on_page
        # The ctypes callbacks must outlive the session's pump thread.
        self._text_callback = _library.TextCallback(self._deliver_text)
        self._page_callback = _library.SessionPageCallback(self._deliver_page)
        self._error_callback = _library.ErrorCallback(self._deliver_error)
        handle = self._handle
        ok = (lib.nerix_client_set_server_path(handle, server_path)
              and lib.nerix_client_set_capture_pages(handle, int(capture_pages), int(resolution))
              and lib.nerix_client_set_recover_from_errors(handle, int(recover_from_errors))
              and lib.nerix_client_set_memory_limit(handle, int(memory_limit))
              and lib.nerix_client_set_text_callback(handle, self._text_callback, None)
              and lib.nerix_client_set_page_callback(handle, self._page_callback, None))
        if ok and close_timeout is not None:
            ok = lib.nerix_client_set_close_timeout(handle, int(close_timeout * 1000))
        if ok and report_errors and _library.has("nerix_client_set_report_errors"):
            ok = (lib.nerix_client_set_report_errors(handle, 1)
                  and lib.nerix_client_set_error_callback(handle, self._error_callback, None))
        if ok and document_name and _library.has("nerix_client_set_document_name"):
            ok = lib.nerix_client_set_document_name(handle, document_name)
        for entry in environment:
            ok = ok and lib.nerix_client_add_environment(handle, entry)
        if not ok or not lib.nerix_client_start(handle):
            error = self._last_error()
            self._free()
            raise ServerDied(error or "the server could not start")

    def _deliver_text(self, _user, text, length):
        if self._on_text is not None and self._callback_error is None:
            try:
                self._on_text(ctypes.string_at(text, length).decode("latin-1"))
            except BaseException as error:
                self._callback_error = error

    def _deliver_page(self, _user, pointer):
        if self._callback_error is not None:
            return
        try:
            value = pointer.contents
            data = packed_raster(value.rgb, value.width, value.height, value.stride)
            page = Page(value.number, value.width, value.height, "raw", data)
            if self._on_page is not None:
                self._on_page(page)
            else:
                with self._lock:
                    self._pages.append(page)
        except BaseException as error:
            self._callback_error = error

    def _deliver_error(self, _user, code, name, operator):
        with self._lock:
            self._errors.append((code, (name or b"").decode("latin-1"), (operator or b"").decode("latin-1")))

    def _last_error(self):
        return self._lib.nerix_client_last_error(self._handle).decode(errors="replace")

    def _check(self, ok):
        if self._callback_error is not None:
            error, self._callback_error = self._callback_error, None
            raise error
        with self._lock:
            errors, self._errors = self._errors, []
        if not ok:
            text = self._last_error()
            if text == "cancelled":
                raise Cancelled(text)
            ended, exited, exit_code, signal = self.exit_status()
            if ended:
                raise ServerDied(text or "the server ended", signal if not exited else 0, exit_code if exited else None)
            raise Error(text or "the session failed")
        if errors:
            _code, name, operator = errors[0]
            where = " in " + operator if operator else ""
            raise PostScriptError("PostScript error /%s%s" % (name, where), name, operator)

    def _live_handle(self):
        if not self._handle:
            raise Error("the session is closed")
        return self._handle

    def write(self, data):
        """Feeds PostScript (bytes, or str as Latin-1) to the interpreter."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._check(self._lib.nerix_client_write(self._live_handle(), data, len(data)))

    def sync(self):
        """Waits until everything written has run and its output is delivered."""
        self._check(self._lib.nerix_client_sync(self._live_handle()))

    def abort(self):
        self._check(self._lib.nerix_client_abort(self._live_handle()))

    def cancel(self):
        """Stops the session now, from any thread; True when the server ended on its own."""
        # Not self._lock: the pump thread takes that one in its callbacks, and cancel waits for the pump.
        with self._handle_lock:
            handle = self._handle
            return bool(handle) and self._lib.nerix_client_cancel(handle) != 0

    def take_pages(self):
        """The captured pages kept since the last call (without on_page)."""
        with self._lock:
            pages, self._pages = self._pages, []
        return pages

    def session_folder(self):
        """The session's private folder: the one place the interpreter may
        read a file the caller puts there (and write its own)."""
        return _library.copied_out(self._lib.nerix_client_session_folder, self._live_handle())

    def server_process_id(self):
        return self._lib.nerix_client_server_process_id(self._handle) if self._handle else 0

    def pages_captured(self):
        return self._lib.nerix_client_pages_captured(self._live_handle())

    def exit_status(self):
        """(ended, exited, exit_code, signal) of the server process."""
        status = _library._ServerExit()
        if self._handle:
            self._lib.nerix_client_exit_status(self._handle, ctypes.byref(status))
        return status.ended != 0, status.exited != 0, status.exit_code, status.signal

    def close(self):
        """Ends the session: the server runs what was written, then ends
        (ended by force after close_timeout)."""
        if self._handle:
            self._lib.nerix_client_close(self._handle)
            self._free()
        self._check(True)

    def _free(self):
        with self._handle_lock:
            handle, self._handle = self._handle, None
        self._lib.nerix_client_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False
