"""Bytes of a byte-level vocabulary piece, as the library's decoder writes them."""


def _byte_table():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


_TABLE = _byte_table()


def piece_bytes(piece):
    if all(ch in _TABLE for ch in piece):
        return bytes(_TABLE[ch] for ch in piece)
    return piece.encode("utf-8")
