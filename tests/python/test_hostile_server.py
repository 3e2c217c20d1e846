"""A server that breaks the channel (tests/fixtures/peer/hostile_server.cpp):
the Python process lives on, and the session fails with an error that says
what the server did."""

import os
import unittest

import nerix
from support import BIN, process_lives, wait_until

HOSTILE_SERVER = os.path.join(BIN, "nerix_hostile_server")


class BrokenChannel(unittest.TestCase):
    def test_a_server_that_breaks_the_channel_fails_the_session(self):
        for mode, says in (("shrink-region", "shrank the shared region"),
                           ("shrink-raster", "shrank the raster"),
                           ("bad-position-stay", "output ring out of range")):
            with self.subTest(mode=mode):
                pages = []
                session = nerix.Session(server_path=HOSTILE_SERVER, capture_pages=True,
                                        environment=["NERIX_HOSTILE_SERVER=" + mode],
                                        on_page=lambda page: pages.append(bytes(page.data)))
                self.addCleanup(session.close)
                server = session.server_process_id()
                self.addCleanup(lambda: process_lives(server) and os.kill(server, 9))
                with self.assertRaises(nerix.Error) as raised:
                    # The write itself fails once the breach has been seen.
                    session.write(b"HOSTILE-ACT\n")
                    session.sync()
                self.assertIn(says, str(raised.exception))
                self.assertTrue(wait_until(lambda: not process_lives(server), 20))
                session.close()


if __name__ == "__main__":
    unittest.main()
