#!/usr/bin/env python3
"""Splices the tiles of several encodes of one image into one codestream
whose tiles, or tile-components, carry different coding parameters:

    splice_tiles.py OUT COMPONENTS PATTERN ENCODE0 ENCODE1 ...

The encodes share image size, tile size and layer count and differ in what
a tile header may change (resolutions, code-block size and style,
precincts, progression changes). The main header is ENCODE0's. Digit k of
PATTERN, taken in turn, picks the encode of each tile (COMPONENTS 1: all of
its tile-parts, the first headed by that encode's COD and QCD) or of each
tile-component (COMPONENTS > 1: the encodes must be CPRL with one tile-part
per component, -p CPRL -TP C, and default precincts; the first tile-part of
a tile carries a COC and QCC for every component). Every such codestream
decodes to the image the encodes were made from. A '-' in PATTERN picks
ENCODE0 without markers of its own, so that the tile takes the main
header's."""
import struct
import sys

COD, COC, QCD, QCC, SOT, SOD = 0xFF52, 0xFF53, 0xFF5C, 0xFF5D, 0xFF90, 0xFF93


def segments(data, at, stop):
    """(marker, start, end) of the marker segments from at up to SOD or stop."""
    found = []
    while at < stop:
        marker = struct.unpack('>H', data[at:at + 2])[0]
        if marker == SOD:
            found.append((marker, at, at + 2))
            break
        length = struct.unpack('>H', data[at + 2:at + 4])[0]
        found.append((marker, at, at + 2 + length))
        at += 2 + length
    return found


class Encode:
    """One codestream: its main header segments and its tile-parts as
    (tile, part index, header bytes without SOT and SOD, body bytes)."""

    def __init__(self, path):
        self.data = data = open(path, 'rb').read()
        self.main = []
        at = 2
        for marker, start, end in segments(data, 2, len(data)):
            if marker == SOT:
                break
            self.main.append((marker, start, end))
            at = end
        self.parts = []
        while data[at:at + 2] == b'\xff\x90':
            tile, length, part, _ = struct.unpack('>HIBB', data[at + 4:at + 12])
            end = at + length if length else len(data) - 2
            header = segments(data, at + 12, end)
            self.parts.append((tile, part, b''.join(data[s:e] for _, s, e in header[:-1]), data[header[-1][2]:end]))
            at = end

    def segment(self, marker):
        return next(self.data[s:e] for m, s, e in self.main if m == marker)

    def tile_parts(self, tile):
        return [p for p in self.parts if p[0] == tile]

    def component_markers(self, tile, component):
        """COC and QCC for one component of a tile: the tile header's own,
        else made from the main header's COD and QCD."""
        own = split(self.tile_parts(tile)[0][2])
        coc = [s for s in own if s[:2] == b'\xff\x53' and s[4] == component]
        qcc = [s for s in own if s[:2] == b'\xff\x5d' and s[4] == component]
        cod, qcd = self.segment(COD), self.segment(QCD)
        coc = coc[0] if coc else marker_segment(COC, bytes([component, cod[4] & 1]) + cod[9:])
        qcc = qcc[0] if qcc else marker_segment(QCC, bytes([component]) + qcd[4:])
        return coc + qcc


def marker_segment(marker, body):
    return struct.pack('>HH', marker, len(body) + 2) + body


def split(header):
    """The marker segments of a tile-part header, as bytes."""
    at, found = 0, []
    while at < len(header):
        length = struct.unpack('>H', header[at + 2:at + 4])[0]
        found.append(header[at:at + 2 + length])
        at += 2 + length
    return found


def without_component_markers(header):
    return b''.join(s for s in split(header) if s[:2] not in (b'\xff\x53', b'\xff\x5d'))


def tile_part(tile, index, count, header, body):
    head = header + b'\xff\x93'
    return struct.pack('>HHHIBB', SOT, 10, tile, 12 + len(head) + len(body), index, count) + head + body


def splice(encodes, components, pattern):
    first = encodes[0]
    out = bytearray(first.data[:2])
    for _, start, end in first.main:
        out += first.data[start:end]
    pick = lambda n: encodes[int(pattern[n % len(pattern)].replace('-', '0'))]
    own = lambda n: pattern[n % len(pattern)] != '-'
    for tile in range(max(p[0] for p in first.parts) + 1):
        if components == 1:
            encode = pick(tile)
            parts = encode.tile_parts(tile)
            for index, (_, _, header, body) in enumerate(parts):
                lead = encode.segment(COD) + encode.segment(QCD) if index == 0 and own(tile) else b''
                out += tile_part(tile, index, len(parts), lead + header, body)
            continue
        for part in range(components):
            _, _, header, body = pick(tile * components + part).tile_parts(tile)[part]
            if part == 0:
                lead = b''.join(
                    pick(tile * components + c).component_markers(tile, c)
                    for c in range(components) if own(tile * components + c))
                header = lead + without_component_markers(header)
            out += tile_part(tile, part, components, header, body)
    return out + b'\xff\xd9'


if __name__ == '__main__':
    out, components, pattern = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    open(out, 'wb').write(splice([Encode(p) for p in sys.argv[4:]], components, pattern))
