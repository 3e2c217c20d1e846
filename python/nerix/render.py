"""Documents in, pages out: the render engine of the client library.

A Renderer keeps one engine across the documents it renders; each document
runs on a server that no earlier document has touched (from the second
document on, the next ones' servers start ahead while a document draws).
Renderer(keep_server=True) keeps one server for all instead, each document
inside a save and restore: faster, but for documents of one trust domain
only, as restore does not undo global memory (globaldict, global fonts and
procedures, hooks installed there). render_document and page_count use a
Renderer each.
"""

import collections
import ctypes
import os
import threading

from . import _library
from .errors import (CANCELLED, FILE_FAULT, OK, POSTSCRIPT_ERROR, SERVER_FAULT, TIMEOUT, USAGE, Cancelled, Error,
                     FileError, PostScriptError, RenderTimeout, ServerDied, UsageError)
from .options import render_options
from .page import Page, packed_raster

# What a render takes when neither it nor its Renderer says otherwise.
DEFAULTS = {"dpi": 150, "format": "png"}

# What one render came to, whichever engine ran it.
Outcome = collections.namedtuple("Outcome", "status pages page_count exit_code signal error_page error_name "
                                            "error_operator message")


class Renderer:
    """One render engine for many documents, one at a time.

        with nerix.Renderer(memory_limit="1G") as renderer:
            for path in paths:
                for page in renderer.render(path, dpi=150):
                    page.save("out/%s-%d.png" % (name, page.number))

    Keyword arguments given here apply to every render (a render's own win).
    cancel() may be called from any thread; everything else from one thread
    at a time.
    """

    def __init__(self, **defaults):
        render_options(**defaults)  # a bad default fails here, not at the first document
        self._defaults = defaults
        self._busy = threading.Lock()
        self._engine = _open_engine()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        engine = getattr(self, "_engine", None)
        if engine is not None:
            engine.close()

    def render(self, path, dpi=None, format=None, first=None, last=None, paper=None, antialias=None, timeout=None,
               memory_limit=None, on_page=None, on_text=None, **more):
        """Renders the document at path and returns its pages (nerix.Page).

        dpi (150), format ("png"), first and last (the document's own page
        numbers), paper (default the system's), antialias, timeout (seconds)
        and memory_limit (bytes, or a text like "512M") are as nerix-render's
        options; `more` takes any other of them by name (jpeg_quality=90,
        scale_to=800, keep_going=True). An option left out takes the
        Renderer's, else the default. With on_page(page) each page goes to it
        as it comes instead of into the list (it returns False to stop the
        document); on_text(text) gets the interpreter's text. A failure raises
        an Error whose `pages` holds the pages before it.
        """
        arguments = dict(DEFAULTS)
        arguments.update(self._defaults)
        given = dict(dpi=dpi, format=format, first=first, last=last, paper=paper, antialias=antialias,
                     timeout=timeout, memory_limit=memory_limit, **more)
        arguments.update((name, value) for name, value in given.items() if value is not None)
        pairs = render_options(**arguments)
        pages = []
        sink = on_page if on_page is not None else (lambda page: pages.append(page))
        with self._use() as engine:
            outcome = engine.render(os.fsencode(path), pairs, sink, on_text)
        _raise_for(outcome, pages)
        return pages

    def page_count(self, path, **options):
        """The document's page count, None when it cannot be told without
        drawing it (PostScript without a page count in its comments)."""
        arguments = dict(self._defaults)
        arguments.update(options)
        with self._use() as engine:
            count, outcome = engine.page_count(os.fsencode(path), render_options(**arguments))
        if count < 0:
            if outcome.status in (OK, POSTSCRIPT_ERROR) and not outcome.error_name:
                return None
            _raise_for(outcome, [])
        return count if count > 0 else None

    def cancel(self):
        """Stops the document rendering in another thread: its render raises
        nerix.Cancelled within about a second. No effect when idle."""
        engine = self._engine
        if engine is not None:
            engine.cancel()

    def server_process_id(self):
        """The server's pid while one runs, else 0."""
        engine = self._engine
        return engine.server_process_id() if engine is not None else 0

    def close(self):
        """Ends the engine's server. The Renderer cannot render after it."""
        with self._busy:
            engine, self._engine = self._engine, None
        if engine is not None:
            engine.close()

    def _use(self):
        renderer = self

        class Use:
            def __enter__(self):
                if not renderer._busy.acquire(blocking=False):
                    raise Error("a Renderer renders one document at a time: use one per thread")
                if renderer._engine is None:
                    renderer._busy.release()
                    raise Error("the Renderer is closed")
                return renderer._engine

            def __exit__(self, *exception):
                renderer._busy.release()
                return False

        return Use()


def render_document(path, dpi=150, format="png", first=None, last=None, paper=None, antialias=False, timeout=None,
                    memory_limit=None, **more):
    """The pages of the document at path, as Renderer.render gives them, by a
    Renderer of its own (whose server ends before this returns)."""
    with Renderer() as renderer:
        return renderer.render(path, dpi=dpi, format=format, first=first, last=last, paper=paper,
                               antialias=antialias, timeout=timeout, memory_limit=memory_limit, **more)


def page_count(path, **options):
    """The document's page count (a PDF's, or what a PostScript document's
    comments say), None when it cannot be told."""
    with Renderer() as renderer:
        return renderer.page_count(path, **options)


def check_options(**options):
    """Raises UsageError for an option the engine refuses (dpi=0, an unknown
    paper, ...), without starting a server: the same options as render_document."""
    lib = _library.library()
    lib.nerix_render_options_free(_engine_options(lib, render_options(**options)))


def _raise_for(outcome, pages):
    status, message = outcome.status, outcome.message or "the render failed (status %d)" % outcome.status
    if status == OK:
        return
    if status == POSTSCRIPT_ERROR and outcome.error_name:
        raise PostScriptError(message, outcome.error_name, outcome.error_operator, outcome.error_page or None, pages)
    if status == USAGE:
        raise UsageError(message, pages=pages)
    if status == FILE_FAULT:
        raise FileError(message, pages=pages)
    if status == SERVER_FAULT:
        exit_code = outcome.exit_code if outcome.exit_code is not None and outcome.exit_code >= 0 else None
        raise ServerDied(message, outcome.signal or 0, exit_code, pages)
    if status == CANCELLED:
        raise Cancelled(message, pages=pages)
    if status == TIMEOUT:
        raise RenderTimeout(message, pages=pages)
    raise Error(message, status, pages)


def _open_engine():
    if not _library.has("nerix_renderer_new"):
        raise Error("the client library %s has no render engine: it is older than this package"
                    % _library.library_path(), SERVER_FAULT)
    return _LibraryEngine(_library.library())


def _text(field):
    return field.decode("utf-8", errors="replace")


def _engine_options(lib, pairs):
    """The engine's options for (name, value) pairs; UsageError for one it refuses."""
    options = lib.nerix_render_options_new()
    if not options:
        raise MemoryError("cannot make render options")
    for name, value in pairs:
        if not lib.nerix_render_options_set(options, name.encode(), None if value is None else value.encode()):
            error = _text(lib.nerix_render_options_last_error(options) or b"")
            lib.nerix_render_options_free(options)
            raise UsageError(error or "bad option %s" % name)
    return options


class _LibraryEngine:
    """The engine of libnerix-client (nerix/render_c.h)."""

    def __init__(self, lib):
        self._lib = lib
        self._handle = lib.nerix_renderer_new()
        if not self._handle:
            raise MemoryError("cannot make a render engine")
        # cancel() and close() may meet on two threads: the handle is freed under this lock.
        self._handle_lock = threading.Lock()

    def _options(self, pairs):
        return _engine_options(self._lib, pairs)

    @staticmethod
    def _new_result():
        result = _library._RenderResult()
        result.struct_size = ctypes.sizeof(result)
        return result

    @staticmethod
    def _outcome(result):
        return Outcome(result.status, result.pages, result.page_count, result.server_exit_code, result.server_signal,
                       result.error_page, _text(result.error_name), _text(result.error_operator),
                       _text(result.message))

    def render(self, path, pairs, on_page, on_text):
        failure = []

        def deliver(_user, pointer):
            try:
                page = pointer.contents
                format = page.format.decode()
                if format == "raw":
                    data = packed_raster(page.data, page.width, page.height, page.stride)
                else:
                    data = ctypes.string_at(page.data, page.size)
                return 0 if on_page(Page(page.number, page.width, page.height, format, data)) is False else 1
            except BaseException as error:  # raised again in the caller's thread
                failure.append(error)
                return 0

        def text(_user, pointer, length):
            if failure:
                return
            try:
                on_text(ctypes.string_at(pointer, length).decode("latin-1"))
            except BaseException as error:
                failure.append(error)

        options = self._options(pairs)
        try:
            result = self._new_result()
            page_callback = _library.RenderPageCallback(deliver)
            text_callback = _library.TextCallback(text) if on_text is not None else _library.TextCallback()
            self._lib.nerix_renderer_render(self._handle, path, options, None, page_callback, text_callback, None,
                                            ctypes.byref(result))
        finally:
            self._lib.nerix_render_options_free(options)
        if failure:
            raise failure[0]
        return self._outcome(result)

    def page_count(self, path, pairs):
        options = self._options(pairs)
        try:
            result = self._new_result()
            count = self._lib.nerix_renderer_page_count(self._handle, path, options, ctypes.byref(result))
        finally:
            self._lib.nerix_render_options_free(options)
        return count, self._outcome(result)

    def cancel(self):
        with self._handle_lock:
            if self._handle:
                self._lib.nerix_renderer_cancel(self._handle)

    def server_process_id(self):
        with self._handle_lock:
            return self._lib.nerix_renderer_server_process_id(self._handle) if self._handle else 0

    def close(self):
        with self._handle_lock:
            handle, self._handle = self._handle, None
        if handle:
            self._lib.nerix_renderer_free(handle)
