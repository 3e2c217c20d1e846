"""The package's exceptions: every failure of a render is an Error.

An Error carries the render's outcome: `status` (nerix-render's exit code for
the same failure, 0 to 4, or 5 when cancelled and 6 when timed out), `pages`
(the Page objects delivered before it, when rendering to memory) and the
text for people as its message.
"""

OK = 0
POSTSCRIPT_ERROR = 1
USAGE = 2
FILE_FAULT = 3
SERVER_FAULT = 4
CANCELLED = 5
TIMEOUT = 6


class Error(Exception):
    """A failure of the client library or of a render."""

    status = POSTSCRIPT_ERROR

    def __init__(self, message, status=None, pages=None):
        super().__init__(message)
        if status is not None:
            self.status = status
        self.pages = pages if pages is not None else []


class PostScriptError(Error):
    """The interpreter reported an error: `name` ("undefined"), `operator`
    ("nosuchop", "" when unknown) and `page` (the document's number of the page
    being drawn, None when unknown)."""

    def __init__(self, message, name, operator="", page=None, pages=None):
        super().__init__(message, POSTSCRIPT_ERROR, pages)
        self.name = name
        self.operator = operator
        self.page = page


class PagesNotDrawn(Error):
    """Pages asked for that the interpreter did not draw (a damaged PDF's):
    `missing_pages` names them, in order; `pages` holds those drawn."""

    def __init__(self, message, missing_pages, pages=None):
        super().__init__(message, POSTSCRIPT_ERROR, pages)
        self.missing_pages = missing_pages


class UsageError(Error, ValueError):
    """A bad option value, or more pages than an output name holds."""

    status = USAGE


class FileError(Error, OSError):
    """The input could not be read, or an output could not be written."""

    status = FILE_FAULT


class ServerDied(Error):
    """The server could not start or ended early: `signal` (0 when it did not
    end by one) and `exit_code` (None when it did not exit)."""

    status = SERVER_FAULT

    def __init__(self, message, signal=0, exit_code=None, pages=None):
        super().__init__(message, SERVER_FAULT, pages)
        self.signal = signal
        self.exit_code = exit_code


class Cancelled(Error):
    """cancel() was called, or a page callback stopped the document."""

    status = CANCELLED


class RenderTimeout(Error):
    """The document ran past its timeout; its server was ended."""

    status = TIMEOUT
