"""Argument checks shared by the public functions: each failure names the
argument it is about, so that no bad value reaches ctypes (which would raise
its own errors, wrap integers silently or truncate strings at a NUL)."""

from __future__ import annotations

import math
import operator
import os
from typing import Any

__all__ = ["RangeError", "INT32_MIN", "INT32_MAX", "real", "latitude", "longitude", "integer",
           "int32", "zoom", "path", "zoom_error"]

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


class RangeError(ValueError, OverflowError):
    """An integer argument outside the range the C argument holds (an
    OverflowError too, as the package raised before it checked names)."""


def _type_name(value: object) -> str:
    return type(value).__name__


def real(value: Any, name: str) -> float:
    """value as a finite float."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__float__"):
        raise TypeError("%s must be a real number, not %s" % (name, _type_name(value)))
    try:
        number = float(value)
    except OverflowError:
        raise ValueError("%s %r is not a finite number" % (name, value)) from None
    except TypeError:  # complex numbers have __float__ that refuses
        raise TypeError("%s must be a real number, not %s" % (name, _type_name(value))) from None
    if not math.isfinite(number):
        raise ValueError("%s %r is not a finite number" % (name, value))
    return number


def latitude(value: Any, name: str = "latitude") -> float:
    """A latitude in degrees: -90..90, as the quilt tool takes it."""
    number = real(value, name)
    if not -90.0 <= number <= 90.0:
        raise ValueError("%s %r is outside -90..90 degrees" % (name, value))
    return number


def longitude(value: Any, name: str = "longitude") -> float:
    """A longitude in degrees: any finite value (beyond +-180 the pixels lie
    off the map, as the library computes them)."""
    return real(value, name)


def integer(value: Any, name: str, low: int, high: int, what: str = "") -> int:
    """value as an int of low..high (numpy integers taken, floats and bools refused)."""
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % name)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, _type_name(value))) from None
    if not low <= number <= high:
        raise RangeError("%s %d is outside %d..%d%s" % (name, number, low, high, what))
    return number


def int32(value: Any, name: str) -> int:
    """value checked to fit a 32-bit C argument (ctypes would wrap it silently)."""
    return integer(value, name, INT32_MIN, INT32_MAX, " (a 32-bit integer)")


def zoom_error(value: object, high: int, low: int = 1) -> ValueError:
    """The error for a zoom argument that is no zoom level of low..high."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        return ValueError("zoom level %r is not an integer of %d..%d" % (value, low, high))
    return ValueError("zoom level %r is outside %d..%d" % (value, low, high))


def zoom(value: Any, high: int, low: int = 1) -> int:
    """A zoom level of low..high (ValueError for anything else, the type included)."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise zoom_error(value, high, low)
    number = operator.index(value)
    if not low <= number <= high:
        raise zoom_error(value, high, low)
    return number


def path(value: Any, name: str) -> bytes:
    """A file system path as the library takes it: bytes without NUL."""
    try:
        data = os.fsencode(value)
    except TypeError:
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s"
                        % (name, _type_name(value))) from None
    if b"\0" in data:
        raise ValueError("%s %r holds a NUL character" % (name, value))
    if not data:
        raise ValueError("%s is an empty path" % name)
    return data
