#!/usr/bin/env bash
# Sweep of streamgen streams through reference decoders. Each stream must
#  - decode with ffmpeg without a single message (-v warning),
#  - show in ffprobe the frames the generator planned (type, field order),
#  - decode with mpeg2dec (when installed) to the same pictures as ffmpeg,
#    within MAXDIFF per sample (IDCTs may differ in rounding, and the
#    difference may grow a little along a prediction chain).
# Exits non-zero on any failure.
#
# Environment: SEEDS (default 200), PROFILES (default: all five),
# MAXDIFF (default 6), JOBS (default nproc), BUILD (build directory),
# GENFLAGS (extra streamgen options, e.g. --disputed), KEEP=1 keeps the
# work directory.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build-streamgen}
SEEDS=${SEEDS:-200}
PROFILES=${PROFILES:-"all frames fields dualprime intra"}
MAXDIFF=${MAXDIFF:-6}
JOBS=${JOBS:-$(nproc)}
SIZES=(64x48 64x64 96x64 128x96 176x144 80x32 48x160 720x64 176x112 352x96)

one() {  # one PROFILE SEED WORKDIR -> prints one result line
  local profile=$1 seed=$2 work=$3
  local size=${SIZES[$(( (seed * 7 + ${#profile}) % ${#SIZES[@]} ))]}
  local w=${size%x*} h=${size#*x} frames=$(( 5 + seed % 8 ))
  local d="$work/$profile-$seed"
  mkdir -p "$d"
  local s="$d/s.m2v" tag="$profile seed $seed ${w}x${h} $frames frames"
  local plan
  if ! plan=$("$BUILD/streamgen" --profile "$profile" --seed "$seed" --frames "$frames" \
      --width "$w" --height "$h" --summary ${GENFLAGS:-} -o "$s" 2>"$d/gen.err"); then
    echo "FAIL $tag: streamgen: $(head -c 300 "$d/gen.err")"; return
  fi
  local chroma pixfmt
  chroma=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of default=nw=1:nk=1 "$s")
  case "$chroma" in yuv422p) chroma=422 ;; yuv420p) chroma=420 ;; *) echo "FAIL $tag: pix_fmt $chroma"; return ;; esac
  pixfmt=yuv${chroma}p

  # setpts/passthrough: repeat_first_field makes timestamps the muxer
  # would complain about; that is not a decoding matter.
  ffmpeg -nostdin -v warning -threads 1 -i "$s" -vf setpts=N -fps_mode passthrough \
    -f rawvideo -pix_fmt "$pixfmt" -y "$d/ff.yuv" 2>"$d/ff.err"
  if [ -s "$d/ff.err" ]; then
    echo "FAIL $tag: ffmpeg: $(head -c 300 "$d/ff.err" | tr '\n' ' ')"; return
  fi

  # Display order as ffprobe sees it against the plan ("If Bt Pb ...":
  # type, then f = frame picture, t/b = field pictures top/bottom first).
  local probed expected
  probed=$(ffprobe -v error -threads 1 -show_entries frame=pict_type,interlaced_frame,top_field_first \
    -of csv=p=0 "$s" | tr '\n' ' ')
  expected=""
  for f in $plan; do
    case "$f" in
      ?t) expected+="${f:0:1},1,1 " ;;
      ?b) expected+="${f:0:1},1,0 " ;;
      *) expected+="${f:0:1} " ;;
    esac
  done
  local got="" i=0
  read -r -a exp_a <<<"$expected"
  for p in $probed; do
    IFS=, read -r pt il tff <<<"$p"
    if [[ "${exp_a[$i]:-}" == *,* ]]; then got+="$pt,$il,$tff "; else got+="$pt "; fi
    i=$((i + 1))
  done
  if [ "$got" != "$expected" ]; then
    echo "FAIL $tag: ffprobe shows [$got] planned [$expected]"; return
  fi

  local cmp="no-mpeg2dec"
  if command -v mpeg2dec >/dev/null; then
    mkdir -p "$d/m"
    (cd "$d/m" && mpeg2dec -o pgm "$s" >/dev/null 2>&1)
    if ! cmp=$("$BUILD/streamgen_yuvcmp" "$w" "$h" "$chroma" "$d/ff.yuv" "$d/m" "$MAXDIFF"); then
      echo "FAIL $tag: ffmpeg vs mpeg2dec: $cmp"; return
    fi
  fi
  echo "OK $tag: $cmp"
  [ "${KEEP:-0}" = 1 ] || rm -rf "$d"
}

if [ "${1:-}" = "--one" ]; then  # --one WORKDIR PROFILE SEED (used by the sweep)
  one "$3" "$4" "$2"
  exit 0
fi

command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "check.sh: ffmpeg/ffprobe: not installed" >&2; exit 2; }
command -v mpeg2dec >/dev/null || echo "check.sh: mpeg2dec: not installed, skipping the two-decoder comparison" >&2
if [ ! -x "$BUILD/streamgen" ] || [ ! -x "$BUILD/streamgen_yuvcmp" ] || [ -n "${REBUILD:-}" ]; then
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF >/dev/null &&
    cmake --build "$BUILD" --target streamgen streamgen_yuvcmp >/dev/null || { echo "check.sh: build failed" >&2; exit 2; }
fi

work=$(mktemp -d)
log="$work/results.txt"
for p in $PROFILES; do
  for s in $(seq 1 "$SEEDS"); do echo "$p $s"; done
done | xargs -P "$JOBS" -n 2 bash "$0" --one "$work" >"$log" 2>&1 || true

total=$(grep -c . "$log")
fails=$(grep -c '^FAIL' "$log")
echo "streams: $total  failures: $fails"
for p in $PROFILES; do
  n=$(grep -c "^OK $p " "$log"); f=$(grep -c "^FAIL $p " "$log")
  worst=$(grep "^OK $p " "$log" | sed -n 's/.*maxdiff \([0-9]*\).*/\1/p' | sort -n | tail -1)
  echo "  $p: ok $n fail $f  ffmpeg-vs-mpeg2dec worst maxdiff ${worst:-n/a}"
done
grep -h "maxdiff" "$log" | sed -n 's/.*maxdiff \([0-9]*\).*/\1/p' | sort -n | uniq -c |
  awk '{printf "  maxdiff %s: %s streams\n", $2, $1}'
grep '^FAIL' "$log" | head -20
[ "${KEEP:-0}" = 1 ] && echo "work directory: $work" || rm -rf "$work"
[ "$fails" -eq 0 ] && [ "$total" -gt 0 ]
