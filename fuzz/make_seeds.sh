#!/usr/bin/env bash
# Seed corpora for the fuzz targets, from the committed fixtures and from
# tools/streamgen. Writes fuzz/corpus/<target>/ (git-ignored); run from any
# directory. STREAMGEN may name the generator (default: build-fuzz/streamgen,
# then build/streamgen).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
fixtures=$root/tests/fixtures
out=$here/corpus
streamgen=${STREAMGEN:-}
for c in "$root/build-fuzz/streamgen" "$root/build/streamgen"; do
  [ -z "$streamgen" ] && [ -x "$c" ] && streamgen=$c
done
[ -n "$streamgen" ] || { echo "make_seeds.sh: no streamgen binary (build the streamgen target)" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"/{worker,demux,headers,ac3,resample,riff}

# Video: small fixtures whole, the others cut (the head and a piece from the
# middle that starts at a sector boundary), so seeds stay small and fast.
for f in "$fixtures"/*.m2v "$fixtures"/*.vob "$fixtures"/*.VOB; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  if [ "$size" -le 131072 ]; then
    cp "$f" "$out/worker/$name"
  else
    head -c 98304 "$f" > "$out/worker/$name.head"
    dd if="$f" of="$out/worker/$name.mid" bs=2048 skip=$((size / 4096)) count=40 status=none
  fi
done
for seed in 1 2 3 4 5 6 7 8; do
  for profile in all frames fields dualprime intra; do
    "$streamgen" --seed "$seed" --profile "$profile" --width $((32 + 16 * (seed % 4))) --height $((32 + 16 * (seed % 3))) \
      --frames 6 -o "$out/worker/sg_${profile}_$seed.m2v" > /dev/null
  done
done
"$streamgen" --seed 9 --profile all --chroma 422 --width 64 --height 48 --frames 6 -o "$out/worker/sg_422.m2v" > /dev/null
"$streamgen" --seed 10 --profile frames --width 560 --height 32 --frames 3 -o "$out/worker/sg_wide.m2v" > /dev/null

# The demultiplexer and the header layer start from the same inputs (the
# demultiplexer only from program streams).
cp "$out"/worker/*.m2v* "$out/headers/"
for f in "$out"/worker/*; do
  case "$f" in *.vob*|*.VOB*) cp "$f" "$out/demux/" ;; esac
done

# AC-3: four settings bytes, then the track.
for f in "$fixtures"/audio/*.ac3; do
  name=$(basename "$f")
  { printf '\x00\x12\x34\xff'; head -c 16384 "$f"; } > "$out/ac3/$name.drc0"
  { printf '\x06\x56\x78\x10'; head -c 16384 "$f"; } > "$out/ac3/$name.small_packets"
done

# Rate converter: three settings bytes, then PCM (a tone and noise).
python3 - "$out/resample" <<'PY'
import math, os, random, struct, sys
d = sys.argv[1]
random.seed(1)
for precision in range(1, 5):
    tone = b"".join(struct.pack("<hh", int(30000 * math.sin(i * 0.06)), int(-32768 if i % 97 == 0 else 32767 * math.cos(i * 0.01))) for i in range(6000))
    open(os.path.join(d, f"tone_{precision}"), "wb").write(bytes([precision, 7, 40]) + tone)
    noise = bytes(random.getrandbits(8) for _ in range(20001))
    open(os.path.join(d, f"noise_{precision}"), "wb").write(bytes([precision | 0x80, 3, 255]) + noise)
PY

# WAV files: sound ones at both rates, with extra chunks, a format extension,
# data first, cut short; a mono and an 8-bit one; then the choice byte.
python3 - "$out/riff" <<'PY'
import math, os, struct, sys
d = sys.argv[1]
def chunk(cid, body, claimed=None):
    c = cid + struct.pack("<I", len(body) if claimed is None else claimed) + body
    return c + (b"\0" if claimed is None and len(body) % 2 else b"")
def fmt(rate, channels=2, bits=16, tag=1, extra=b""):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)
def riff(body, claimed=None):
    return b"RIFF" + struct.pack("<I", 4 + len(body) if claimed is None else claimed) + b"WAVE" + body
pcm = b"".join(struct.pack("<hh", int(20000 * math.sin(i * 0.05)), int(9000 * math.cos(i * 0.011))) for i in range(3000))
seeds = {
    "48k": riff(fmt(48000) + chunk(b"data", pcm)),
    "44k": riff(fmt(44100) + chunk(b"data", pcm)),
    "chunks": riff(chunk(b"LIST", b"INFOodd") + fmt(48000, extra=b"\0\0") + chunk(b"fact", b"1234") + chunk(b"data", pcm)),
    "data_first": riff(chunk(b"data", pcm) + fmt(44100)),
    "cut": riff(fmt(48000) + chunk(b"data", pcm, 100000))[:5000],
    "stream": riff(fmt(48000) + chunk(b"data", pcm, 0xFFFFFFFF), 0xFFFFFFFF),
    "mono": riff(fmt(48000, 1) + chunk(b"data", pcm[:400])),
    "8bit": riff(fmt(48000, 2, 8) + chunk(b"data", pcm[:400])),
    "big_fmt": riff(fmt(48000, extra=bytes(1200)) + chunk(b"data", pcm[:400])),
}
for name, body in seeds.items():
    for choice in (0x00, 0x41, 0x92, 0xF7):
        open(os.path.join(d, f"{name}_{choice:02x}"), "wb").write(body + bytes([choice]))
PY
for t in worker demux headers ac3 resample riff; do echo "$t: $(ls "$out/$t" | wc -l) seeds, $(du -sk "$out/$t" | cut -f1) KiB"; done
