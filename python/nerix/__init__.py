"""Nerix for Python: PostScript, EPS and PDF documents rendered through a
Nerix server by the client library's render engine.

    import nerix
    for page in nerix.render_document("manual.pdf", dpi=150, first=3, last=4):
        page.save("out/manual-%d.png" % page.number)

render_document and page_count for one document; Renderer to keep one
server across many; Session for the low-level channel; nerix.dask for
batches on a Dask cluster.
"""

from .errors import (Cancelled, Error, FileError, PagesNotDrawn, PostScriptError, RenderTimeout,  # noqa: F401
                     ServerDied, UsageError)
from .page import Page  # noqa: F401
from .render import Renderer, page_count, render_document  # noqa: F401
from .session import Session, find_server  # noqa: F401

__all__ = ["Cancelled", "Error", "FileError", "Page", "PagesNotDrawn", "PostScriptError", "RenderTimeout", "Renderer", "ServerDied",
           "Session", "UsageError", "find_server", "page_count", "render_document"]
