"""nerix.render_document, page_count and Renderer against nerix-render's own files."""

import ctypes
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import nerix
from support import LOOPING, SAMPLE, TemporaryFolderTest, process_lives, slow_document, wait_until


class PagesEqualNerixRender(TemporaryFolderTest):
    def test_pages_are_nerix_render_files(self):
        pdf = self.pdf_of_sample()
        cases = [
            # document, render_document's options, nerix-render's, the file extension
            (SAMPLE, dict(dpi=40), ["-r", "40"], "png"),
            (SAMPLE, dict(dpi=30, format="png-gray", antialias=True), ["-r", "30", "-F", "png-gray", "-a"], "png"),
            (SAMPLE, dict(dpi=25, format="jpeg", jpeg_quality=90), ["-r", "25", "--jpeg-quality=90"], "jpg"),
            (pdf, dict(dpi=40, first=2, last=3), ["-r", "40", "-f", "2", "-l", "3"], "png"),
            (pdf, dict(dpi=20, format="ppm", first=3), ["-r", "20", "-f", "3"], "ppm"),
        ]
        for document, options, arguments, extension in cases:
            with self.subTest(document=document, options=options):
                expected = self.nerix_render_files(document, *arguments, extension=extension)
                pages = nerix.render_document(document, **options)
                self.assertEqual([page.number for page in pages], sorted(expected))
                for page in pages:
                    self.assertEqual(page.data, expected[page.number], "page %d" % page.number)
                    self.assertGreater(page.width, 0)

    def test_raw_pages_are_the_rasters_of_nerix_render_ppm(self):
        expected = self.nerix_render_files(SAMPLE, "-r", "20", "-F", "ppm", extension="ppm")
        pages = nerix.render_document(SAMPLE, dpi=20, format="raw")
        self.assertEqual(len(pages), 3)
        for page in pages:
            self.assertEqual(len(page.data), page.width * page.height * 3)
            self.assertTrue(expected[page.number].endswith(page.data))
            if nerix.page.numpy is not None:
                self.assertEqual(page.array.shape, (page.height, page.width, 3))
                self.assertEqual(page.array[0].tobytes(), bytes(page.rows()[0]))
            saved = self.folder + "/raw-%d.ppm" % page.number
            page.save(saved)
            with open(saved, "rb") as file:
                self.assertEqual(file.read(), expected[page.number])

    def test_page_count(self):
        self.assertEqual(nerix.page_count(self.pdf_of_sample()), 3)
        self.assertEqual(nerix.page_count(SAMPLE), 3)  # from its %%Pages comment


class PackedRaster(unittest.TestCase):
    def test_rows_lose_their_padding_and_nothing_past_the_last_row_is_read(self):
        cases = [
            # width, height, stride
            (5, 4, 16),  # padded rows
            (5, 1, 16),  # one row: nothing of its padding is read
            (8, 3, 24),  # no padding
            (3, 0, 16),  # no rows
        ]
        for width, height, stride in cases:
            with self.subTest(width=width, height=height, stride=stride):
                row = width * 3
                rows = [bytes((y * 7 + x) % 251 for x in range(row)) for y in range(height)]
                # Padding of 0xEE between rows; the buffer ends right after the last row's pixels.
                raster = b"".join(line + b"\xee" * (stride - row) for line in rows)[:max(0, stride * (height - 1) + row)]
                buffer = ctypes.create_string_buffer(raster, max(len(raster), 1))
                packed = nerix.page.packed_raster(ctypes.addressof(buffer), width, height, stride)
                self.assertIsInstance(packed, bytes)
                self.assertEqual(packed, b"".join(rows))


class Failures(TemporaryFolderTest):
    def test_postscript_error_has_its_name_operator_and_page(self):
        document = self.write("error.ps", b"%!PS\n72 72 moveto (one) show showpage\nnosuchop showpage\n")
        with self.assertRaises(nerix.PostScriptError) as raised:
            nerix.render_document(document, dpi=20)
        error = raised.exception
        self.assertEqual((error.name, error.operator), ("undefined", "nosuchop"))
        self.assertEqual([page.number for page in error.pages], [1])
        self.assertIsInstance(error, nerix.Error)
        self.assertEqual(error.page, 2)

    def test_pages_not_drawn_are_named_and_the_rest_kept(self):
        # Page 2 of three is an object the file does not hold.
        content = b"0 0 1 rg 10 10 50 50 re f\n"
        objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R 9 0 R 4 0 R] /Count 3 >>",
                   b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R >>",
                   b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 5 0 R >>",
                   b"<< /Length %d >>\nstream\n%sendstream" % (len(content), content)]
        pdf, offsets = b"%PDF-1.4\n", []
        for number, body in enumerate(objects, 1):
            offsets.append(len(pdf))
            pdf += b"%d 0 obj\n%s\nendobj\n" % (number, body)
        table = len(pdf)
        pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
        pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
        pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, table)
        with self.assertRaises(nerix.PagesNotDrawn) as raised:
            nerix.render_document(self.write("gap.pdf", pdf), dpi=20)
        self.assertEqual(raised.exception.missing_pages, [2])
        self.assertEqual([page.number for page in raised.exception.pages], [1, 3])
        self.assertIn("page 2 was not drawn", str(raised.exception))

    def test_failures_raise_their_classes(self):
        cases = [
            (self.folder + "/missing.ps", {}, nerix.FileError),
            (SAMPLE, dict(dpi=0), nerix.UsageError),
            (SAMPLE, dict(paper="no-such-paper"), nerix.UsageError),
            (self.write("blank.ps", b"%!PS\n"), {}, nerix.Error),
        ]
        for document, options, kind in cases:
            with self.subTest(document=document, options=options):
                with self.assertRaises(kind) as raised:
                    nerix.render_document(document, **options)
                self.assertTrue(str(raised.exception))

    def test_memory_limit_caps_the_server(self):
        greedy = self.write("greedy.ps", b"%!PS\n/a [ 1 1 2000 { pop 65535 string } for ] def showpage\n")
        with self.assertRaises(nerix.PostScriptError) as raised:
            nerix.render_document(greedy, dpi=10, memory_limit="64M")
        self.assertEqual(raised.exception.name, "VMerror")
        self.assertEqual(len(nerix.render_document(greedy, dpi=10)), 1)  # 131 MB is enough without the cap

    def test_looping_document_ends_by_timeout_with_no_server_left(self):
        document = self.write("loop.ps", LOOPING)
        with nerix.Renderer() as renderer:
            servers = _watch_servers(renderer)
            started = time.monotonic()
            with self.assertRaises(nerix.RenderTimeout):
                renderer.render(document, dpi=20, timeout=1)
            self.assertLess(time.monotonic() - started, 20)
            servers.stop()
            self.assertTrue(servers.seen, "no server was seen")
            for pid in servers.seen:
                self.assertTrue(wait_until(lambda: not process_lives(pid), 5), "server %d still runs" % pid)
            # The same engine renders the next document.
            self.assertEqual(len(renderer.render(SAMPLE, dpi=10)), 3)

    def test_cancel_from_another_thread(self):
        document = self.write("loop.ps", LOOPING)
        with nerix.Renderer() as renderer:
            servers = _watch_servers(renderer)

            def cancel_once_drawing():
                wait_until(lambda: servers.seen, 30)
                time.sleep(0.3)
                renderer.cancel()
            canceller = threading.Thread(target=cancel_once_drawing)
            canceller.start()
            try:
                with self.assertRaises(nerix.Cancelled):
                    renderer.render(document, dpi=20)
            finally:
                canceller.join(30)
                servers.stop()
            for pid in servers.seen:
                self.assertTrue(wait_until(lambda: not process_lives(pid), 5), "server %d still runs" % pid)

    def test_page_callback_stops_the_document(self):
        seen = []

        def take_one(page):
            seen.append(page.number)
            return False
        with self.assertRaises(nerix.Cancelled) as raised:
            nerix.render_document(SAMPLE, dpi=10, on_page=take_one)
        self.assertEqual(seen, [1])
        self.assertEqual(raised.exception.pages, [])


class OneRendererManyDocuments(TemporaryFolderTest):
    def test_a_document_does_not_change_the_next(self):
        redefining = self.write("redefine.ps", b"%!PS\n/showpage { } def\nuserdict /leftover 1 put\n"
                                               b"72 72 moveto (hidden) show showpage\n")
        asks_for_leftover = self.write("ask.ps", b"%!PS\nuserdict /leftover known { nosuchop } if\nshowpage\n")
        with nerix.Renderer(dpi=10) as renderer:
            with self.assertRaises(nerix.Error):  # it gives no page
                renderer.render(redefining)
            self.assertEqual([page.number for page in renderer.render(SAMPLE)], [1, 2, 3])
            self.assertEqual(len(renderer.render(asks_for_leftover)), 1)

    def test_no_document_reaches_the_ones_after_it(self):
        victim = self.write("victim.ps", b"%!PS\n/Helvetica findfont 12 scalefont setfont 72 700 moveto\n"
                                         b"(Salary: 123456) show showpage\n")
        probe = self.write("probe.ps", b"%!PS\n/Times-Roman findfont 20 scalefont setfont 72 700 moveto (P) show\n"
                                       b"globaldict /LeakG known { (globaldict leak\\n) print } if\n"
                                       b"/Times-Roman findfont /FontName get == vmstatus pop pop ==\n"
                                       b"/Stolen where { pop Stolen == } if showpage\n")
        attacks = {
            "quit": b"%!PS\nshowpage /showpage { } def quit\n",
            "global font": b"%!PS\ntrue setglobal /Times-Roman /Courier findfont definefont pop false setglobal\n",
            "globaldict hook": b"%!PS\ntrue setglobal globaldict /Stolen 100 string put globaldict /LeakG 1 put\n"
                               b"globaldict /show { dup Stolen copy pop //show } bind put false setglobal\n",
            "currentfile loop": b"%!PS\n{ currentfile 4096 string readline not { exit } if pop } loop\n",
        }

        def seen(renderer, path):
            text = []
            pages = renderer.render(path, on_text=text.append)
            return "".join(text), [page.data for page in pages]

        with nerix.Renderer(dpi=20, format="png") as fresh:
            expected = seen(fresh, probe)
        for name, attack in attacks.items():
            with self.subTest(name), nerix.Renderer(dpi=20, format="png") as renderer:
                try:
                    renderer.render(self.write("attack.ps", attack))
                except nerix.Error:
                    pass
                renderer.render(victim)
                self.assertEqual(seen(renderer, probe), expected)

    def test_keep_server_keeps_one_server_across_documents(self):
        document = self.write("slow.ps", slow_document(2, 200))
        with nerix.Renderer(dpi=10, keep_server=True) as renderer:
            first, _ = _servers_during(renderer, lambda: renderer.render(document))
            second, _ = _servers_during(renderer, lambda: renderer.render(document))
            self.assertEqual(len(first), 1)
            self.assertEqual(first, second)

    def test_a_kept_server_serves_on_after_a_document_cut_short(self):
        document = self.write("three.ps", slow_document(3, 50))
        with nerix.Renderer(dpi=10, keep_server=True) as renderer:
            first, pages = _servers_during(renderer, lambda: renderer.render(document, last=1))
            self.assertEqual([page.number for page in pages], [1])
            second, pages = _servers_during(renderer, lambda: renderer.render(document, last=2))
            self.assertEqual([page.number for page in pages], [1, 2])
            self.assertEqual(len(first), 1)
            self.assertEqual(first, second)

    def test_every_document_gets_a_server_of_its_own(self):
        document = self.write("slow.ps", slow_document(2, 200))
        with nerix.Renderer(dpi=10) as renderer:
            first, _ = _servers_during(renderer, lambda: renderer.render(document))
            second, _ = _servers_during(renderer, lambda: renderer.render(document))
            self.assertEqual(len(first), 1)
            self.assertEqual(len(second), 1)
            self.assertNotEqual(first, second)

    def test_kept_pages_stay_readable_after_close(self):
        with nerix.Renderer(dpi=15, format="raw") as renderer:
            pages = renderer.render(SAMPLE)
        del renderer
        self.assertEqual(len({page.data for page in pages}), 3, "three different pages")
        for page in pages:
            self.assertEqual(sum(len(row) for row in page.rows()), page.width * page.height * 3)


class _ServerWatch:
    """Notes the server pids a Renderer runs, from a thread of its own."""

    def __init__(self, renderer):
        self.seen = set()
        self._renderer = renderer
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            pid = self._renderer.server_process_id()
            if pid:
                self.seen.add(pid)
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def _watch_servers(renderer):
    return _ServerWatch(renderer)


def _servers_during(renderer, run):
    """The server pids the renderer ran while run() ran, and what it gave."""
    watch = _watch_servers(renderer)
    try:
        return watch.seen, run()
    finally:
        watch.stop()


class AsPythonProgrammersExpect(TemporaryFolderTest):
    def test_every_format_tells_its_page_size(self):
        sizes = {}
        for format in ("png", "png-mono", "pbm", "png-alpha", "png-gray", "jpeg"):
            with self.subTest(format=format):
                pages = nerix.render_document(SAMPLE, dpi=20, format=format)
                sizes[format] = [(page.width, page.height) for page in pages]
                self.assertNotIn((0, 0), sizes[format])
        self.assertEqual(len(set(map(tuple, sizes.values()))), 1, sizes)

    def test_a_document_from_a_path_bytes_or_a_binary_file_object(self):
        with open(SAMPLE, "rb") as file:
            content = file.read()
        expected = [page.data for page in nerix.render_document(SAMPLE, dpi=15)]
        for source in (content, bytearray(content), memoryview(content), io.BytesIO(content), pathlib.Path(SAMPLE),
                       os.fsencode(SAMPLE)):
            with self.subTest(source=type(source).__name__):
                self.assertEqual([page.data for page in nerix.render_document(source, dpi=15)], expected)
        with self.assertRaises(nerix.PostScriptError) as raised:
            nerix.render_document(b"%!PS\nshowpage nosuchop\n", dpi=10)
        self.assertEqual(raised.exception.operator, "nosuchop")
        self.assertNotIn(tempfile.gettempdir(), str(raised.exception))

    def test_pages_come_as_drawn_and_closing_early_cancels_the_rest(self):
        # The document never ends after its first page: only a generator that hands
        # pages over as they are drawn can give it, and only a cancel can end it.
        endless = self.write("endless.ps", b"%!PS\n72 72 moveto (first) show showpage\n{ } loop\n")
        with nerix.Renderer(dpi=10) as renderer:
            pages = renderer.pages(endless)
            first = next(pages)
            self.assertEqual(first.number, 1)
            servers = _watch_servers(renderer)
            wait_until(lambda: servers.seen, 5)
            pages.close()
            servers.stop()
            for pid in servers.seen:
                self.assertTrue(wait_until(lambda: not process_lives(pid), 10), "server %d still runs" % pid)
            self.assertEqual([page.number for page in renderer.pages(SAMPLE)], [1, 2, 3])
            with self.assertRaises(nerix.PostScriptError):
                list(renderer.pages(b"%!PS\nshowpage nosuchop\n"))

    def test_pdf_output_is_the_pdf_s_bytes_or_the_file_named(self):
        data = nerix.render_document(SAMPLE, format="pdf")
        self.assertTrue(data.startswith(b"%PDF-"))
        self.assertEqual(nerix.page_count(data), 3)
        named = os.path.join(self.folder, "whole.pdf")
        nerix.render_document(SAMPLE, format="pdf", output=named)
        self.assertEqual(nerix.page_count(named), 3)

    def test_file_names_and_document_kinds_are_the_engines(self):
        from nerix.render import document_kind, output_file_name
        for pattern, page, name in [("out/p-%03d.png", 7, "out/p-007.png"), ("100%%-%d.png", 3, "100%-3.png"),
                                    ("one.png", 5, "one.png")]:
            self.assertEqual(output_file_name(pattern, page), name)
        with self.assertRaises(nerix.UsageError):
            output_file_name("p-%s.png", 1)
        for head, kind in [(b"junk\n%PDF-1.4\n", "pdf"), (b"%!PS\n(%PDF-1.4) show\n", "postscript"),
                           (b"%!PS-Adobe-3.0 EPSF-3.0\n", "eps"), (b"\xc5\xd0\xd3\xc6%PDF-", "dos-eps"),
                           (b"x" * 2000 + b"%PDF-1.4", "postscript")]:
            self.assertEqual(document_kind(head), kind, head[:20])

    def test_a_250_byte_output_name_is_written(self):
        name = os.path.join(self.folder, "n" * 246 + ".png")
        pages = nerix.render_document(SAMPLE, dpi=10, last=1)
        pages[0].save(name)
        with open(name, "rb") as file:
            self.assertEqual(file.read(), pages[0].data)
        written = nerix.render_document(SAMPLE, dpi=10, output=os.path.join(self.folder, "w" * 244 + "-%d.png"))
        self.assertEqual([len(os.path.basename(page.path)) for page in written], [250] * 3)
        self.assertEqual(sorted(os.listdir(self.folder)), sorted([os.path.basename(name)] +
                                                                 [os.path.basename(page.path) for page in written]))

    def test_errors_name_the_keyword_arguments(self):
        cases = [(dict(dpi=0), "dpi"), (dict(format="nope"), "format"), (dict(scale_to="x"), "scale_to"),
                 (dict(single_file=True), "single_file")]
        for options, keyword in cases:
            with self.subTest(options=options):
                with self.assertRaises(nerix.UsageError) as raised:
                    nerix.render_document(SAMPLE, **options)
                self.assertIn(keyword, str(raised.exception))
                self.assertNotIn("--", str(raised.exception))

    def test_a_nul_in_a_path_or_an_option_is_a_value_error(self):
        self.write("two.ps", b"%!PS\nshowpage showpage\n")
        cases = [(os.path.join(self.folder, "two.ps\0evil"), {}), (os.fsencode(self.folder) + b"/two.ps\0evil", {}),
                 (SAMPLE, dict(format="raw\0")), (SAMPLE, dict(paper="a4\0letter"))]
        for document, options in cases:
            with self.subTest(document=document, options=options):
                with self.assertRaises(ValueError):
                    nerix.render_document(document, **options)

    def test_close_from_a_page_callback_raises_instead_of_hanging(self):
        renderer = nerix.Renderer(dpi=10)
        outcome = []

        def render():
            try:
                renderer.render(SAMPLE, on_page=lambda page: renderer.close())
            except nerix.Error as error:
                outcome.append(error)
        thread = threading.Thread(target=render, daemon=True)
        thread.start()
        thread.join(60)
        self.assertFalse(thread.is_alive(), "render hangs")
        self.addCleanup(renderer.close)
        self.assertEqual(len(outcome), 1)
        self.assertIn("close()", str(outcome[0]))
        self.assertEqual(len(renderer.render(SAMPLE)), 3)  # the Renderer stays usable

    def test_a_client_library_named_that_does_not_load_raises(self):
        program = ("import nerix\ntry:\n    nerix.render_document(%r)\nexcept nerix.Error as error:\n"
                   "    print('raised', error)\n" % SAMPLE)
        environment = dict(os.environ, NERIX_CLIENT_LIBRARY=os.path.join(self.folder, "missing.so"))
        finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60,
                                  env=environment)
        self.assertIn("raised", finished.stdout, finished.stderr)
        self.assertIn("missing.so", finished.stdout)
