#!/usr/bin/env python3
"""Renders a document through a Nerix server into one PNG file per page.

    render_pdf.py [--resolution DPI] DOCUMENT OUTPUT-PATTERN

OUTPUT-PATTERN names each page's file; %d is the page number from 1.
A PDF is copied into the session's private folder, the one place the
interpreter may read it from, and run from there; a PostScript document is
streamed to the interpreter as it is.
"""

import argparse
import os
import shutil
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nerix_client  # noqa: E402


def png_bytes(width, height, rows):
    """An 8-bit RGB PNG of the given rows (each width * 3 bytes)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    # Filter type 0 (none) in front of every row.
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="Render a document to PNG pages through a Nerix server.")
    parser.add_argument("--resolution", type=int, default=72)
    parser.add_argument("document")
    parser.add_argument("pattern", help="output file names, %%d being the page number")
    arguments = parser.parse_args()
    if "%d" not in arguments.pattern:
        parser.error("the output pattern needs %d for the page number")

    written = []

    def on_page(page):
        path = arguments.pattern.replace("%d", str(page.number))
        with open(path, "wb") as output:
            output.write(png_bytes(page.width, page.height, page.rows()))
        written.append(path)

    def on_text(text):
        sys.stdout.write(text)

    try:
        with open(arguments.document, "rb") as document_file:
            is_pdf = document_file.read(5) == b"%PDF-"
        with nerix_client.Session(capture_pages=True, resolution=arguments.resolution,
                                  on_page=on_page, on_text=on_text) as session:
            if is_pdf:
                copy = os.path.join(session.session_folder(), "document.pdf")
                shutil.copyfile(arguments.document, copy)
                session.run_file(copy)
            else:
                with open(arguments.document, "rb") as document_file:
                    session.write(document_file.read())
            session.sync()
    except (nerix_client.Error, OSError) as error:
        print("render_pdf: %s" % error, file=sys.stderr)
        return 1
    for path in written:
        print("wrote " + path)
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
