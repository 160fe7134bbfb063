"""The Python peers' deadline scale: the variable when set, else the load over the cores, read
from real load-average files."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testtime  # noqa: E402


class TimeScaleTest(unittest.TestCase):
    def test_follows_the_runnable_threads_per_core_within_its_bounds(self):
        for load, cores, want in ((0.0, 8, 1.0), (8.0, 8, 1.0), (12.0, 8, 1.5), (42.0, 8, 5.25),
                                  (400.0, 8, testtime.MOST_SCALE), (3.0, 0, 3.0)):
            with self.subTest(load=load, cores=cores):
                self.assertEqual(testtime.scale_for_load(load, cores), want)

    def test_reads_the_higher_of_the_one_and_five_minute_loads(self):
        cases = (("24.00 6.00 2.00 3/400 12345\n", 3.0), ("4.00 20.00 30.00 1/400 12345\n", 2.5),
                 ("0.10 0.20 0.30 1/90 77\n", 1.0), ("busy\n", 1.0), ("12.5\n", 1.0), ("", 1.0), (None, 1.0))
        with tempfile.TemporaryDirectory() as d:
            for n, (text, want) in enumerate(cases):
                with self.subTest(text=text):
                    path = os.path.join(d, "loadavg%d" % n)
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                    self.assertEqual(testtime.load_scale(path, 8), want)

    def test_the_variable_overrides_the_load(self):
        saved = os.environ.get("QV_TEST_TIME_SCALE")
        try:
            for value, want in (("2.5", 2.5), ("1", 1.0), ("0.5", 0.5), ("0", None), ("-3", None), ("fast", None),
                                ("", None)):
                with self.subTest(value=value):
                    os.environ["QV_TEST_TIME_SCALE"] = value
                    if want is not None:
                        self.assertEqual(testtime.time_scale(), want)
                        self.assertEqual(testtime.scaled(10), 10 * want)
                    else:
                        before = testtime.load_scale()
                        got = testtime.time_scale()
                        after = testtime.load_scale()
                        self.assertTrue(min(before, after) <= got <= max(before, after))
                        self.assertGreaterEqual(got, 1.0)
        finally:
            if saved is None:
                os.environ.pop("QV_TEST_TIME_SCALE", None)
            else:
                os.environ["QV_TEST_TIME_SCALE"] = saved


if __name__ == "__main__":
    unittest.main()
