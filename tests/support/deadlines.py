"""Deadlines of the tests' waits. A test waits for an event; its deadline only bounds how long a broken run
hangs, so on a loaded machine (CI: two cores, several tests at once) every deadline is stretched by one
factor, KAVREN_TEST_TIME_SCALE (default 1; scripts/test sets 3). Durations a test measures and asserts, and
periods it configures, are never scaled."""

import os


def _scale() -> float:
    text = os.environ.get("KAVREN_TEST_TIME_SCALE", "") or "1"
    value = float(text)  # a value that is not a number stops the run rather than being guessed at
    if value < 1:
        raise ValueError(f"KAVREN_TEST_TIME_SCALE={text}: must be at least 1")
    return value


SCALE = _scale()


def scaled(seconds: float) -> float:
    """seconds, stretched by the run's time scale: the deadline of a wait for an event."""
    return seconds * SCALE
