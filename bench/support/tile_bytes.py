"""Tile bodies of an exact size that pass the tool's whole-picture check:
the benchmarks' servers and fetchers move them like real tiles. Their pixels
don't decode; only their structure is a JPEG's."""

# SOF0 of one 8 x 8 grey component, then a one-component SOS.
_FRAME = bytes.fromhex("ffc0000b080008000801011100")
_SCAN = bytes.fromhex("ffda000801010000003f00")


def whole_jpeg(rng, size):
    """A JPEG structure of `size` bytes whose entropy-coded data are random
    bytes without 0xFF (so no marker appears inside them)."""
    head = b"\xff\xd8" + _FRAME + _SCAN
    filler = size - len(head) - 2
    if filler < 1:
        raise ValueError("a whole JPEG needs at least %d bytes" % (len(head) + 3))
    data = rng.randbytes(filler).replace(b"\xff", b"\xfe")
    return head + data + b"\xff\xd9"
