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
import contextlib
import ctypes
import io
import os
import queue
import shutil
import tempfile
import threading

from . import _library
from .errors import (CANCELLED, FILE_FAULT, OK, POSTSCRIPT_ERROR, SERVER_FAULT, TIMEOUT, USAGE, Cancelled, Error,
                     FileError, PagesNotDrawn, PostScriptError, RenderTimeout, ServerDied, UsageError)
from .options import c_text, python_terms, render_options
from .page import Page, encoded_size, packed_raster

# What a render takes when neither it nor its Renderer says otherwise.
DEFAULTS = {"dpi": 150, "format": "png"}

# What one render came to, whichever engine ran it.
Outcome = collections.namedtuple("Outcome", "status pages page_count exit_code signal error_page error_name "
                                            "error_operator message missing_pages")

# The first bytes by which the engine tells a document (a PDF's header may also come later).
_DOCUMENT_SIGNATURES = (b"%PDF-", b"%!", b"\xc5\xd0\xd3\xc6")
# Pages a pages() generator holds drawn ahead of its reader.
_PAGES_AHEAD = 2
# Set on the engine's threads while they run a Renderer's callbacks.
_in_callback = threading.local()


class Renderer:
    """One render engine for many documents, one at a time.

        with nerix.Renderer(memory_limit="1G") as renderer:
            for path in paths:
                for page in renderer.render(path, dpi=150):
                    page.save("out/%s-%d.png" % (name, page.number))

    Keyword arguments given here apply to every render (a render's own win).
    cancel() may be called from any thread; everything else from one thread
    at a time, and not from the render's own callbacks.
    """

    def __init__(self, **defaults):
        render_options(**defaults)  # a bad default fails here, not at the first document
        self._defaults = defaults
        self._busy = threading.Lock()
        self._streams = set()  # the stop events of pages() generators under way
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

    def render(self, document, dpi=None, format=None, first=None, last=None, paper=None, antialias=None,
               timeout=None, memory_limit=None, output=None, on_page=None, on_text=None, **more):
        """Renders a document and returns its pages (nerix.Page).

        The document is a path (str, bytes or os.PathLike), a binary file
        object, or its content: a bytearray or memoryview, or bytes that
        begin as a document does ("%PDF-", "%!" or an EPS binary header;
        other bytes are a path, as in Python's own file calls).

        dpi (150), format ("png"), first and last (the document's own page
        numbers), paper (default the system's), antialias, timeout (seconds)
        and memory_limit (bytes, or a text like "512M") are as nerix-render's
        options; `more` takes any other of them by name (jpeg_quality=90,
        scale_to=800, keep_going=True). An option left out takes the
        Renderer's, else the default.

        With output (a file name as nerix-render's -o: %d, or %03d, for the
        page number) the engine writes the files, and the pages returned
        carry their `path` instead of their data. format="pdf" returns the
        PDF's bytes, or writes it under output. With on_page(page) each page
        goes to it as it comes instead of into the list (it returns False to
        stop the document); on_text(text) gets the interpreter's text. A
        failure raises an Error whose `pages` holds the pages before it.
        """
        arguments = dict(DEFAULTS)
        if output is not None:
            del arguments["format"]  # the engine takes it from the name's extension
        arguments.update(self._defaults)
        given = dict(dpi=dpi, format=format, first=first, last=last, paper=paper, antialias=antialias,
                     timeout=timeout, memory_limit=memory_limit, **more)
        arguments.update((name, value) for name, value in given.items() if value is not None)
        pairs = render_options(**arguments)
        pages = []
        sink = on_page if on_page is not None else pages.append
        with _document_file(document) as (path, shown), _pdf_output(arguments.get("format"), output) as target:
            with self._use() as engine:
                outcome = engine.render(path, pairs, target, sink, on_text, self)
            _raise_for(outcome, pages, path, shown)
            if target is not None and target is not output:
                with open(target, "rb") as file:
                    return file.read()
        return pages

    def pages(self, document, **options):
        """Yields the pages of a document as they are drawn: render's
        arguments but on_page. The document starts at the first next();
        closing the generator early (a break out of its loop) cancels the
        rest of it. A failure is raised after the pages drawn before it."""
        if "on_page" in options:
            raise TypeError("pages() yields the pages: it takes no on_page")
        drawn = queue.Queue(_PAGES_AHEAD)
        stop = threading.Event()
        ended = []

        def hand_over(page):
            while not stop.is_set():
                try:
                    drawn.put(page, timeout=0.1)
                    return True
                except queue.Full:
                    pass
            return False

        def run():
            try:
                self.render(document, on_page=hand_over, **options)
            except BaseException as error:
                ended.append(error)
            finally:
                stop.set()

        self._streams.add(stop)
        drawer = threading.Thread(target=run, name="nerix-pages", daemon=True)
        drawer.start()
        try:
            while True:
                try:
                    yield drawn.get(timeout=0.1)
                except queue.Empty:
                    if stop.is_set() and drawn.empty():
                        break
            if ended:
                raise ended[0]
        finally:
            if not stop.is_set():
                stop.set()
                self.cancel()
            drawer.join()
            self._streams.discard(stop)

    def page_count(self, document, **options):
        """The document's page count, None when it cannot be told without
        drawing it (PostScript without a page count in its comments)."""
        arguments = dict(self._defaults)
        arguments.update(options)
        with _document_file(document) as (path, shown), self._use() as engine:
            count, outcome = engine.page_count(path, render_options(**arguments))
            if count < 0:
                if outcome.status in (OK, POSTSCRIPT_ERROR) and not outcome.error_name:
                    return None
                _raise_for(outcome, [], path, shown)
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
        """Ends the engine's server. The Renderer cannot render after it; a
        pages() generator under way is cancelled."""
        if getattr(_in_callback, "renderer", None) is self:
            raise Error("close() was called from a callback of this Renderer's own render, which it would wait "
                        "for: return False from on_page to stop the document, and close after render returns")
        for stop in list(self._streams):
            stop.set()
        if self._streams:
            self.cancel()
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


@contextlib.contextmanager
def _document_file(document):
    """(the path the engine reads, the name to show for it in messages or
    None) for a document given as render takes it. Content in memory or in a
    file object goes into a private temporary folder for the render."""
    if isinstance(document, (bytes, str, os.PathLike)) and not _is_content(document):
        yield c_text(document, "the document's path"), None
        return
    if not isinstance(document, (bytes, bytearray, memoryview)) and not hasattr(document, "read"):
        raise TypeError("a document is a path, bytes or a binary file object, not %s" % type(document).__name__)
    folder = tempfile.mkdtemp(prefix="nerix-")
    try:
        path = os.path.join(folder, "document")
        with open(path, "wb") as file:
            if hasattr(document, "read"):
                if isinstance(document, io.TextIOBase):
                    raise TypeError("a document's file object is opened in binary mode ('rb')")
                shutil.copyfileobj(document, file)
            else:
                file.write(document)
        yield os.fsencode(path), "<%s>" % ("file object" if hasattr(document, "read") else "data")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _is_content(document):
    return isinstance(document, bytes) and document.startswith(_DOCUMENT_SIGNATURES)


@contextlib.contextmanager
def _pdf_output(format, output):
    """Where the engine writes: output as given, None for pages in memory, or
    for a PDF without output a file in a private temporary folder (a PDF is
    one file of every page, not pages one by one)."""
    if output is not None:
        c_text(output, "output")
        yield output
    elif format != "pdf":
        yield None
    else:
        folder = tempfile.mkdtemp(prefix="nerix-")
        try:
            yield os.path.join(folder, "d.pdf")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def output_file_name(output, number):
    """The file the engine writes page `number` into for an output name:
    %d (with printf's zero flag and width, as in %03d) the page number, %%
    a percent sign. UsageError for a name the engine refuses."""
    encoded = os.fsencode(output)
    name = _library.copied_out(_library.library().nerix_render_output_name, encoded, number)
    if not name and encoded:
        raise UsageError("the output name '%s' may hold only %%d (with a width, as in %%03d) and %%%%, and the page "
                         "number only once" % os.fsdecode(output))
    return name


# The engine's document kinds (nerix_render_document_kind), by their numbers.
_DOCUMENT_KINDS = ("postscript", "eps", "dos-eps", "pdf")


def document_kind(head):
    """What the engine takes a document that begins with these bytes for:
    "postscript", "eps", "dos-eps" or "pdf" (its first kilobyte is enough)."""
    head = bytes(head[:1024])
    return _DOCUMENT_KINDS[_library.library().nerix_render_document_kind(head, len(head))]


def render_document(document, dpi=150, format=None, first=None, last=None, paper=None, antialias=False, timeout=None,
                    memory_limit=None, **more):
    """The pages of a document (a path, bytes or a binary file object), as
    Renderer.render gives them, by a Renderer of its own (whose server ends
    before this returns)."""
    with Renderer() as renderer:
        return renderer.render(document, dpi=dpi, format=format, first=first, last=last, paper=paper,
                               antialias=antialias, timeout=timeout, memory_limit=memory_limit, **more)


def page_count(document, **options):
    """The document's page count (a PDF's, or what a PostScript document's
    comments say), None when it cannot be told."""
    with Renderer() as renderer:
        return renderer.page_count(document, **options)


def check_options(**options):
    """Raises UsageError for an option the engine refuses (dpi=0, an unknown
    paper, ...), without starting a server: the same options as render_document."""
    lib = _library.library()
    lib.nerix_render_options_free(_engine_options(lib, render_options(**options)))


def _page_numbers(text):
    """[3, 7, 8, 9] of "3, 7-9" (a list cut short with "..." gives what it names)."""
    numbers = []
    for part in text.replace("...", "").split(","):
        first, _, last = part.strip().partition("-")
        if first.isdigit():
            numbers.extend(range(int(first), int(last if last.isdigit() else first) + 1))
    return numbers


def _raise_for(outcome, pages, path=None, shown=None):
    status, message = outcome.status, outcome.message or "the render failed (status %d)" % outcome.status
    if status == OK:
        return
    message = python_terms(message)
    if shown is not None:
        message = message.replace(os.fsdecode(path), shown)
    if status == POSTSCRIPT_ERROR and outcome.missing_pages and not outcome.error_name:
        raise PagesNotDrawn(message, outcome.missing_pages, pages)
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


def _written_page(page, format, name):
    width, height = page.width, page.height
    if not width or not height:
        try:
            with open(name, "rb") as file:
                width, height = encoded_size(file.read(512))
        except OSError:
            pass
    return Page(page.number, width, height, format, None, path=name)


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
            raise UsageError(python_terms(error) if error else "bad option %s" % name)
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
                       _text(result.message), _page_numbers(_text(result.missing_pages)))

    def render(self, path, pairs, output, on_page, on_text, renderer):
        """The outcome of rendering path: pages to on_page, or into the files
        of `output` (told to on_page, their data None)."""
        failure = []

        def deliver(_user, pointer):
            _in_callback.renderer = renderer
            try:
                page = pointer.contents
                format = (page.format or b"").decode()
                if output is not None:
                    made = _written_page(page, format, output_file_name(output, page.number))
                elif format == "raw":
                    data = packed_raster(page.data, page.width, page.height, page.stride)
                    made = Page(page.number, page.width, page.height, format, data)
                else:
                    made = Page(page.number, page.width, page.height, format, ctypes.string_at(page.data, page.size))
                return 0 if on_page(made) is False else 1
            except BaseException as error:  # raised again in the caller's thread
                failure.append(error)
                return 0
            finally:
                _in_callback.renderer = None

        def text(_user, pointer, length):
            if failure:
                return
            _in_callback.renderer = renderer
            try:
                on_text(ctypes.string_at(pointer, length).decode("latin-1"))
            except BaseException as error:
                failure.append(error)
            finally:
                _in_callback.renderer = None

        options = self._options(pairs)
        try:
            result = self._new_result()
            page_callback = _library.RenderPageCallback(deliver)
            text_callback = _library.TextCallback(text) if on_text is not None else _library.TextCallback()
            self._lib.nerix_renderer_render(self._handle, path, options,
                                            None if output is None else os.fsencode(output), page_callback,
                                            text_callback, None, ctypes.byref(result))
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
