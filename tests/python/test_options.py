"""The engine's option table as Python meets it: keyword arguments and
nerix-batch's arguments made from the C list, and a row added to the table
(the test build's library) reaching both without another edit."""

import os
import subprocess
import sys
import textwrap
import unittest

import nerix
from nerix import batch
from nerix.options import option_table, render_options


class OptionTableTest(unittest.TestCase):
    def test_every_row_is_a_keyword_and_an_argument_of_nerix_batch(self):
        parser = batch._parser()
        taken = {word for action in parser._actions for word in action.option_strings}
        rows = [option for option in option_table() if not option.engine_only]
        self.assertGreater(len(rows), 30)
        for option in rows:
            with self.subTest(option.name):
                self.assertIn("--" + option.name, taken)
                if option.short_name:
                    self.assertIn("-" + option.short_name, taken)
                value = True if not option.takes_value else (option.default or (option.choices or ("7",))[0])
                self.assertEqual(render_options(**{option.keyword: value}),
                                 [(option.name, None if value is True else value)])

    def test_a_keyword_without_an_option_and_a_value_for_a_flag_are_refused(self):
        cases = [({"scale_too": 800}, "no keyword argument scale_too"),
                 ({"keep_going": "yes"}, "keep_going is a flag: True or False, not 'yes'")]
        for keywords, message in cases:
            with self.subTest(keywords):
                with self.assertRaises(nerix.UsageError) as raised:
                    render_options(**keywords)
                self.assertIn(message, str(raised.exception))
        # None and False leave an option out, as they always did.
        self.assertEqual(render_options(keep_going=False, scale_to=None), [])


@unittest.skipUnless(os.environ.get("NERIX_TEST_ROW_LIBRARY"), "no library built with the test row")
class AddedRowTest(unittest.TestCase):
    def test_a_row_added_to_the_table_is_a_keyword_and_a_batch_argument(self):
        # A process of its own: a process loads one client library.
        program = textwrap.dedent("""
            import nerix
            from nerix import batch
            from nerix.options import option_table
            from nerix.render import check_options
            row = [option for option in option_table() if option.name == "test-row"][0]
            print(row.keyword, row.default, row.group, row.gs_name, row.help)
            print(nerix.options.render_options(test_row=4))
            try:
                check_options(test_row=12)
            except nerix.UsageError as error:
                print(error)
            arguments = batch._parser().parse_args(["--test-row", "5", "document.pdf"])
            print(batch._options(arguments)["test_row"])
        """)
        environment = dict(os.environ, NERIX_CLIENT_LIBRARY=os.environ["NERIX_TEST_ROW_LIBRARY"])
        run = subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "test_row 3 running -dTestRow a row of the option table's test build",
            "[('test-row', '4')]",
            "test_row: '12' is not a whole number from 0 to 9",
            "5",
        ])


if __name__ == "__main__":
    unittest.main()
