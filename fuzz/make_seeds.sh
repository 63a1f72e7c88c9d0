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
mkdir -p "$out"/{worker,demux,headers,ac3,resample,project,riff,serve}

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
# Project files: both variants as the writer writes them, the original's
# header, line ends in CR LF, a three-file set, settings off their defaults.
python3 - "$out/project" "$fixtures" <<'PY'
import os, sys
d, fx = sys.argv[1], sys.argv[2]
def paths(names):
    return "".join(f"{len(p)} {p}\n" for p in (os.path.join(fx, n) for n in names))
v0 = ("iDCT_Algorithm={i} (1:MMX 2:SSEMMX 3:FPU 4:REF 5:SSE2MMX)\nYUVRGB_Scale={s} (0:TVScale 1:PCScale)\n"
      "Luminance_Filter={g},{o} (Gamma, Offset)\nPicture_Size={c} (ClipLeft, ClipRight, ClipTop, ClipBottom)\n"
      "Aspect_Ratio=4:3\nField_Operation={f} (0:None 1:ForcedFILM 2:SwapOrder)\n")
v1 = "iDCT_Algorithm={i}\nYUVRGB_Scale={s}\nLuminance={g128},{o}\nPicture_Size={c}\nField_Operation={f}\n"
def project(head, names, stream, form, loc, gops, tail, **k):
    k.setdefault("g128", k["g"] + 128)
    return (f"{head}\n{len(names)}\n" + paths(names) + f"\nStream_Type={stream},0,0\n" + form.format(**k) +
            f"Frame_Rate=29970\nLocation={loc}\n\n" + gops + tail)
gops0 = "7 0 0 10 10 10 10\n7 0 3 0 0 10\n7 0 6 0 0 10 9\n"
gops1 = "7 0 0 0 0 0 0\n7 1 1E 0 0 0 9\n"
seeds = {
    "v0_tiny": project("KestrelMFCProjectFile", ["tiny.m2v"], 0, v0, "0,0,0,B", gops0, "\nFINISHED  0.00% FILM\n",
                       i=1, s=1, g=0, o=0, c="0,0,0,0,0,0", f=0),
    "v1_title": project("KestrelMFCProjectFile", ["title_1.VOB", "title_2.VOB", "title_3.VOB"], 1, v1,
                        "0,4D,2,3F", gops1, "\nINTERRUPTED\n", i=3, s=0, g=77, o=-5, c="10,6,4,12,32,8", f=2),
    "v0_filters": project("KestrelMFCProjectFile", ["pal.vob"], 1, v0, "0,1,0,10F", gops0, "\nFINISHED  97.50% FILM\n",
                          i=5, s=0, g=-256, o=256, c="512,0,256,0,3936,4080", f=1),
    "original": project("KestrelProjectFile", ["es_ntsc.m2v"], 0, v0, "0,0,0,109", "", "", i=4, s=1, g=0, o=0,
                        c="0,0,0,0,0,0", f=0),
}
seeds["crlf"] = seeds["v1_title"].replace("\n", "\r\n")
for name, text in seeds.items():
    open(os.path.join(d, name + ".ksp"), "w", newline="").write(text)
PY

for t in worker demux headers ac3 resample project; do echo "$t: $(ls "$out/$t" | wc -l) seeds, $(du -sk "$out/$t" | cut -f1) KiB"; done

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

# kestrel serve's requests: two bytes of piece sizes, then what a client
# sends (every request, quoted words, a CR, an overlong line).
python3 - "$out/serve" <<'PY'
import os, sys
d = sys.argv[1]
lines = {
    "all": b'open /v/VTS_01_1.VOB "/a dir/x \\"y\\".vob"\nseek 12000 /tmp/a.bmp 1.5 1.1\nseek -1\n'
           b'command 32772 "/tmp/my movie"\ncommand 32786\ninfo frame_rate\ninfo 1032\nstatus\r\nquit\n',
    "bad": b'seek 2147483648\nseek 1 a.bmp nan 1\ncommand 65536\nopen "a\nopen a"b\n\x00\x7f\n\n',
    "long": b"seek " + b"9" * 5000 + b"\nstatus\n" + b"x" * 9000,
}
for name, body in lines.items():
    for sizes in (b"\x00\x00", b"\x07\x03", b"\x3f\xff"):
        open(os.path.join(d, f"{name}_{sizes.hex()}"), "wb").write(sizes + body)
PY
echo "serve: $(ls "$out/serve" | wc -l) seeds, $(du -sk "$out/serve" | cut -f1) KiB"
