#!/usr/bin/env bash
# Installs what is missing, builds, and encodes then decodes a generated sample image.
cd "$(dirname "$0")"
source ./scripts_common.sh
install_missing
build_tree build/release Release

bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/sample.ppm" <<'PY'
import sys
w, h = 256, 192
rows = bytearray()
for y in range(h):
    for x in range(w):
        rows += bytes(((x * 255) // (w - 1), (y * 255) // (h - 1), ((x ^ y) & 0xFF)))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h) + rows)
PY
echo "Generated a 256x192 RGB gradient: $work/sample.ppm"
"$bin/twcompress" -i "$work/sample.ppm" -o "$work/sample.j2k"
echo "Encoded losslessly: $(stat -c %s "$work/sample.j2k") bytes"
"$bin/twexpand" -i "$work/sample.j2k" -o "$work/decoded.ppm"
# The decoder writes its own comment line into the header: compare the samples.
if python3 - "$work/sample.ppm" "$work/decoded.ppm" <<'PY'
import sys
def pnm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    return fields, data[pos + 1:]
sys.exit(0 if pnm(sys.argv[1]) == pnm(sys.argv[2]) else 1)
PY
then
  echo "Decoded back: samples identical to the original"
else
  echo "Decoded back: samples DIFFER from the original"
  exit 1
fi
