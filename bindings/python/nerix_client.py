"""The older single-module binding, kept for the programs written against it:
a thin layer over the nerix package (its Session, pages and errors), which
new programs use directly.

    import nerix_client
    with nerix_client.Session(capture_pages=True, resolution=72,
                              on_page=lambda page: ...) as session:
        session.write(b"showpage\\n")
        session.sync()

The nerix package is imported as Python finds it, else from where the
install put it beside this module; it loads the client library (see
nerix._library for where it looks).
"""

import os
import sys

try:
    import nerix
except ImportError:
    from nerix_client_location import PACKAGE_FROM_HERE
    sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), PACKAGE_FROM_HERE)))
    import nerix
from nerix import _library

__all__ = ["Error", "Page", "Session", "find_server", "library"]

Error = nerix.Error
# A finished page: width x height pixels, 3 bytes a pixel (RGB), top row first; rows() gives them.
Page = nerix.Page
find_server = nerix.find_server


def library():
    """The loaded client library (loaded on first use)."""
    return _library.library()


class Session(nerix.Session):
    """One server session, as nerix.Session, but that an error the
    interpreter reports is not raised (as this module never did)."""

    def __init__(self, server_path="", capture_pages=False, resolution=72, recover_from_errors=True,
                 environment=(), memory_limit=0, on_text=None, on_page=None):
        super().__init__(server_path=server_path, capture_pages=capture_pages, resolution=resolution,
                         recover_from_errors=recover_from_errors, environment=environment,
                         memory_limit=memory_limit, report_errors=False, on_text=on_text,
                         on_page=on_page if on_page is not None else (lambda page: None))

    def run_file(self, path):
        """Has the interpreter run a file (a PDF, or PostScript) that lies in
        the session folder."""
        escaped = os.fsencode(path).replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
        self.write(b"(" + escaped + b") run\n")
