"""The deadlines of the tests' Python peers and scripts, stretched as the C++ tests' are
(tests/support/TestPeers.h): by QV_TEST_TIME_SCALE when it holds a positive number, else by the
machine's load over its cores (the higher of the one- and five-minute averages of /proc/loadavg),
at least 1 and at most MOST_SCALE."""
import os

MOST_SCALE = 10.0


def scale_for_load(load, cores):
    """The runnable threads per core, within 1 and MOST_SCALE."""
    return min(MOST_SCALE, max(1.0, load / max(1, cores)))


def load_scale(loadavg="/proc/loadavg", cores=None):
    """The load's factor read from a load-average file; 1 when it cannot be read."""
    try:
        with open(loadavg) as f:
            one, five = (float(x) for x in f.read().split()[:2])
    except (OSError, ValueError):
        return 1.0
    return scale_for_load(max(one, five), cores or os.cpu_count() or 1)


def time_scale():
    """The factor every deadline takes, read again at each call."""
    try:
        v = float(os.environ.get("QV_TEST_TIME_SCALE", ""))
        if v > 0:
            return v
    except ValueError:
        pass
    return load_scale()


def scaled(seconds):
    """A deadline of the given seconds, stretched."""
    return seconds * time_scale()
