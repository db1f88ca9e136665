"""The geometry functions over numpy arrays, in one call into libquilt-bulk each.

quilt.arrays.pixel, lat_lon, tile, tile_name and resolution take arrays (or
anything numpy.asarray takes, scalars included) where quilt.pixel and the
others take numbers, broadcast them against each other, and return arrays of
the broadcast shape: element for element, bit for bit what the scalar
function returns for the same values. zoom is one zoom level or an array of
them. The checks are the scalar functions' own, over every element; a
failure names the argument and the first element that fails it.

Angles come back as float32 (the library's single precision) and pixels,
tiles and resolutions as int32; tile names as a numpy array of str.

web_tile, web_xy and web_lnglat are quilt.web's tile, xy and lnglat (the
web's geometry, double precision, z from 0) over arrays in the same way:
tiles as int64, degrees and metres as float64. Their scalar forms are calls
of the same C loop for one point, so the two agree bit for bit.
"""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from . import _args, _native
from . import web
from .geometry import MAX_ZOOM, MIN_ZOOM

__all__ = ["pixel", "lat_lon", "tile", "tile_name", "resolution", "web_tile", "web_xy",
           "web_lnglat"]

Arrays2 = Tuple[np.ndarray, np.ndarray]  # type: ignore[type-arg]


def _numbers(value: Any, name: str, kinds: str, what: str) -> np.ndarray:  # type: ignore[type-arg]
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError("%s must be an array of %s: %s" % (name, what, error)) from None
    # An empty list comes as float64: nothing in it is of the wrong type.
    if array.dtype.kind not in kinds and not (array.size == 0 and array.dtype.kind == "f"):
        raise TypeError("%s must be an array of %s, not of %s" % (name, what, array.dtype))
    return array


def _first_failure(name: str, array: np.ndarray, ok: np.ndarray) -> str:  # type: ignore[type-arg]
    where = np.unravel_index(int(np.flatnonzero(~ok)[0]), array.shape)
    index = "[%s]" % ", ".join(str(int(i)) for i in where) if array.ndim else ""
    return "%s%s = %r" % (name, index, array[where].item())


def _reals(value: Any, name: str, limit: float = np.inf,
           unit: str = " degrees") -> np.ndarray:  # type: ignore[type-arg]
    """value as float64, every element finite and within -limit..limit."""
    array = _numbers(value, name, "fiu", "real numbers").astype(np.float64, copy=False)
    if array.size:
        # min and max pass NaN on, so two reductions check every element.
        low, high = array.min(), array.max()
        if not (-limit <= low and high <= limit and np.isfinite(low) and np.isfinite(high)):
            finite = np.isfinite(array)
            if not finite.all():
                raise ValueError("%s is not a finite number"
                                 % _first_failure(name, array, finite))
            raise ValueError("%s is outside %g..%g%s"
                             % (_first_failure(name, array, np.abs(array) <= limit), -limit,
                                limit, unit))
    return array


def _angles(value: Any, name: str, latitude: bool) -> np.ndarray:  # type: ignore[type-arg]
    return _reals(value, name, 90.0 if latitude else np.inf)


def _int32s(value: Any, name: str, low: int = _args.INT32_MIN,
            high: int = _args.INT32_MAX) -> np.ndarray:  # type: ignore[type-arg]
    array = _numbers(value, name, "iu", "integers")
    if array.size and not (array.dtype == np.int32 and low == _args.INT32_MIN):
        if not (low <= array.min() and array.max() <= high):
            ok = (array >= low) & (array <= high)
            raise _args.RangeError("%s is outside %d..%d" % (_first_failure(name, array, ok),
                                                             low, high))
    return array.astype(np.int32, copy=False)


def _zooms(zoom: Any) -> np.ndarray:  # type: ignore[type-arg]
    if np.ndim(zoom) == 0 and not isinstance(zoom, np.ndarray):
        return np.array(_args.zoom(zoom, MAX_ZOOM), np.int32)
    try:
        return _int32s(zoom, "zoom", MIN_ZOOM, MAX_ZOOM)
    except _args.RangeError as error:
        raise ValueError("zoom level %s" % error) from None


def _web_zooms(zoom: Any) -> np.ndarray:  # type: ignore[type-arg]
    if np.ndim(zoom) == 0 and not isinstance(zoom, np.ndarray):
        return np.array(web._zoom(zoom), np.int32)
    try:
        return _int32s(zoom, "zoom", 0, web.MAX_Z)
    except _args.RangeError as error:
        raise ValueError(str(error)) from None


def _inputs(*arrays: np.ndarray) -> Tuple[Tuple[int, ...], list]:  # type: ignore[type-arg]
    """The broadcast shape, and each array in it, C-contiguous; the last (the
    zoom levels) stays one element when it is one."""
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        raise ValueError("the arguments' shapes %s do not broadcast together"
                         % ", ".join(str(a.shape) for a in arrays)) from None
    out = [np.ascontiguousarray(np.broadcast_to(a, shape)) for a in arrays[:-1]]
    zoom = arrays[-1]
    out.append(np.ascontiguousarray(zoom.reshape(1) if zoom.size == 1
                                    else np.broadcast_to(zoom, shape)))
    return shape, out


def _step(zoom: np.ndarray) -> int:  # type: ignore[type-arg]
    return 0 if zoom.size == 1 else 1


def pixel(latitude: Any, longitude: Any, zoom: Any) -> Arrays2:
    """quilt.pixel over arrays: (x, y), int32 arrays."""
    lat = _angles(latitude, "latitude", True)
    lon = _angles(longitude, "longitude", False)
    shape, (lat, lon, zooms) = _inputs(lat, lon, _zooms(zoom))
    x, y = np.empty(shape, np.int32), np.empty(shape, np.int32)
    _native.bulk().quilt_bulk_pixel(lat.ctypes.data, lon.ctypes.data, zooms.ctypes.data,
                                    _step(zooms), x.size, x.ctypes.data, y.ctypes.data)
    return x, y


def lat_lon(x: Any, y: Any, zoom: Any) -> Arrays2:
    """quilt.lat_lon over arrays: (latitude, longitude), float32 arrays."""
    xs, ys = _int32s(x, "x"), _int32s(y, "y")
    shape, (xs, ys, zooms) = _inputs(xs, ys, _zooms(zoom))
    lat, lon = np.empty(shape, np.float32), np.empty(shape, np.float32)
    _native.bulk().quilt_bulk_lat_lon(xs.ctypes.data, ys.ctypes.data, zooms.ctypes.data,
                                      _step(zooms), lat.size, lat.ctypes.data, lon.ctypes.data)
    return lat, lon


def tile(x: Any, y: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:  # type: ignore[type-arg]
    """quilt.tile over arrays: (column, row, offset_x, offset_y), int32 arrays."""
    xs, ys = _int32s(x, "x"), _int32s(y, "y")
    shape, (xs, ys, _) = _inputs(xs, ys, np.ones(1, np.int32))
    out = [np.empty(shape, np.int32) for _ in range(4)]
    _native.bulk().quilt_bulk_tile(xs.ctypes.data, ys.ctypes.data, xs.size,
                                   *(o.ctypes.data for o in out))
    return out[0], out[1], out[2], out[3]


def tile_name(column: Any, row: Any, zoom: Any) -> np.ndarray:  # type: ignore[type-arg]
    """quilt.tile_name over arrays: a numpy array of str."""
    columns, rows = _int32s(column, "column"), _int32s(row, "row")
    shape, (columns, rows, zooms) = _inputs(columns, rows, _zooms(zoom))
    width = int(zooms.max()) if zooms.size else 1
    names = np.empty(shape, "S%d" % width)
    _native.bulk().quilt_bulk_tile_name(columns.ctypes.data, rows.ctypes.data, zooms.ctypes.data,
                                        _step(zooms), names.size, names.ctypes.data, width)
    return names.astype("U%d" % width)


def resolution(latitude: Any, zoom: Any) -> np.ndarray:  # type: ignore[type-arg]
    """quilt.resolution over arrays: centimetres per pixel, an int32 array."""
    lat = _angles(latitude, "latitude", True)
    shape, (lat, zooms) = _inputs(lat, _zooms(zoom))
    out = np.empty(shape, np.int32)
    _native.bulk().quilt_bulk_resolution(lat.ctypes.data, zooms.ctypes.data, _step(zooms),
                                         out.size, out.ctypes.data)
    return out


def web_tile(lng: Any, lat: Any, zoom: Any) -> Arrays2:
    """quilt.web.tile over arrays: (x, y), int64 arrays."""
    lngs, lats = _reals(lng, "lng", 180.0), _reals(lat, "lat", 90.0)
    shape, (lngs, lats, zooms) = _inputs(lngs, lats, _web_zooms(zoom))
    x, y = np.empty(shape, np.int64), np.empty(shape, np.int64)
    _native.bulk().quilt_bulk_web_tile(lngs.ctypes.data, lats.ctypes.data, zooms.ctypes.data,
                                       _step(zooms), x.size, x.ctypes.data, y.ctypes.data)
    return x, y


def _web_pair(function: Any, a: np.ndarray, b: np.ndarray) -> Any:  # type: ignore[type-arg]
    """The outputs of a function of two float64 arrays, and what it returned."""
    shape, (a, b, _) = _inputs(a, b, np.ones(1, np.int32))
    out_a, out_b = np.empty(shape, np.float64), np.empty(shape, np.float64)
    result = function(a.ctypes.data, b.ctypes.data, out_a.size, out_a.ctypes.data,
                      out_b.ctypes.data)
    return out_a, out_b, result


def web_xy(lng: Any, lat: Any) -> Arrays2:
    """quilt.web.xy over arrays: (x, y) in EPSG:3857 metres, float64 arrays."""
    x, y, _ = _web_pair(_native.bulk().quilt_bulk_web_xy, _reals(lng, "lng", 180.0),
                        _reals(lat, "lat", 90.0))
    return x, y


def web_lnglat(x: Any, y: Any) -> Arrays2:
    """quilt.web.lnglat over arrays: (lng, lat) in degrees, float64 arrays."""
    # The loop counts the points that are not finite: the checks that name
    # one run only when there is one.
    xs = _numbers(x, "x", "fiu", "real numbers").astype(np.float64, copy=False)
    ys = _numbers(y, "y", "fiu", "real numbers").astype(np.float64, copy=False)
    lng, lat, not_finite = _web_pair(_native.bulk().quilt_bulk_web_lnglat, xs, ys)
    if not_finite:
        _reals(xs, "x")
        _reals(ys, "y")
    return lng, lat
