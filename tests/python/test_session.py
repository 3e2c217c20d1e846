"""nerix.Session: the low-level channel from Python."""

import threading
import time
import unittest

import nerix
from support import process_lives, wait_until

THREE_PAGES = b"".join(b"newpath 0 0 moveto %d 0 rlineto 0 %d rlineto closepath fill showpage\n" % (20 * n, 30 * n)
                       for n in (1, 2, 3))


class KeptPages(unittest.TestCase):
    def test_pages_kept_after_their_callback_and_close_are_their_own(self):
        with nerix.Session(capture_pages=True, resolution=36) as session:
            session.write(THREE_PAGES)
            session.sync()
            pages = session.take_pages()
        self.assertEqual([page.number for page in pages], [1, 2, 3])
        self.assertEqual(len({page.data for page in pages}), 3, "three different rasters")
        for page in pages:
            rows = page.rows()
            self.assertEqual(len(rows), page.height)
            inked = sum(1 for row in rows if bytes(row).strip(b"\xff"))
            self.assertGreater(inked, 0)


class Failures(unittest.TestCase):
    def test_postscript_error_raised_by_sync_with_its_name(self):
        with nerix.Session() as session:
            session.write(b"nosuchop\n")
            with self.assertRaises(nerix.PostScriptError) as raised:
                session.sync()
            self.assertEqual((raised.exception.name, raised.exception.operator), ("undefined", "nosuchop"))
            session.write(b"1 1 add pop\n")
            session.sync()  # the report was raised once

    def test_cancel_from_another_thread_ends_a_blocked_sync(self):
        session = nerix.Session()
        self.addCleanup(session.close)
        session.write(b"{ } loop\n")
        server = session.server_process_id()
        timer = threading.Timer(0.5, session.cancel)
        timer.start()
        started = time.monotonic()
        try:
            with self.assertRaises(nerix.Error):
                session.sync()
        finally:
            timer.join()
        self.assertLess(time.monotonic() - started, 15)
        self.assertTrue(wait_until(lambda: not process_lives(server), 5))

    def test_close_is_bounded_on_a_looping_document(self):
        session = nerix.Session(close_timeout=0.5)
        session.write(b"{ } loop\n")
        server = session.server_process_id()
        self.assertTrue(process_lives(server))
        started = time.monotonic()
        try:
            session.close()
        except nerix.Error:
            pass
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(wait_until(lambda: not process_lives(server), 5))
        with self.assertRaises(nerix.Error):
            session.write(b"showpage\n")
