#!/usr/bin/env bash
# What every run produces on the committed fixtures, as one list of checksums:
# the pictures of `kestrel decode` (every inverse DCT, a range, a split title),
# the BMPs `sectorsnap` writes (and whether it writes one) at sectors across
# each stream, and the WAVs of `kestrel ac3dec` with each option.
#
#   tools/exactness/run.sh BUILD_DIR > list      # the list of a build
#   tools/exactness/run.sh BUILD_DIR --check     # against tools/exactness/expected.txt
#
# A restructuring must leave the list unchanged; a change of output on purpose
# changes expected.txt in the same commit.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [--check]}" && pwd)"
fx="$root/tests/fixtures"
kestrel="$build/kestrel"
snap="$build/sectorsnap"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

sum() { md5sum | cut -c1-32; }

list() {
  cd "$tmp"
  local videos=(422.m2v dc_precision.m2v dc_precision11.m2v dualprime.m2v dvd_nav.vob es_ntsc.m2v escapes.m2v
    interlaced_fielddct.m2v interlaced_fielddct_bff.m2v intra_vlc.m2v matrices.m2v matrices_reset.m2v
    nonlinear_altscan.m2v pal.vob pulldown.m2v pulldown.vob skips_qchange.m2v tiny.m2v title_1.VOB)
  for v in "${videos[@]}"; do
    for idct in 3 4 5; do
      # The header line as text (it says what the stream is), the pictures as a sum.
      if "$kestrel" decode "$fx/$v" --idct "$idct" -o out.y4m 2>/dev/null; then
        echo "decode $v idct$idct $(head -n1 out.y4m | tr -d '\n') $(tail -c +"$(($(head -n1 out.y4m | wc -c) + 1))" out.y4m | sum)"
      else
        echo "decode $v idct$idct failed"
      fi
    done
    for threads in 1 2 4 8; do
      "$kestrel" decode "$fx/$v" --threads "$threads" -o out.y4m 2>/dev/null || true
      echo "decode $v threads$threads $(tail -c +"$(($(head -n1 out.y4m | wc -c) + 1))" out.y4m | sum)"
    done
    local sectors=$(( $(stat -c %s "$fx/$v") / 2048 ))
    for s in 0 1 3 10 $((sectors / 3)) $((sectors / 2)) $((sectors - 8)) $((sectors - 2)) $((sectors - 1)) -5 "$sectors" $((sectors + 100)); do
      for f in "1.0 1.0" "1.5 1.1" "3 2"; do
        rm -f out.bmp
        # shellcheck disable=SC2086
        text="$("$snap" "$fx/$v" "$s" $f out.bmp | grep ERROR | tr '\n' ' ' || true)"
        if [ -f out.bmp ]; then echo "snap $v $s $f $(sum < out.bmp) $text"; else echo "snap $v $s $f none $text"; fi
      done
    done
  done
  "$kestrel" decode "$fx/title_1.VOB" --auto -o out.y4m 2>/dev/null || true
  echo "decode title --auto $(sum < out.y4m)"
  "$kestrel" decode "$fx/title_1.VOB" "$fx/title_2.VOB" "$fx/title_3.VOB" -o out.y4m 2>/dev/null || true
  echo "decode title 1 2 3 $(sum < out.y4m)"
  "$kestrel" decode "$fx/title_1.VOB" --auto --from 60 --to 200 -o out.y4m 2>/dev/null || true
  echo "decode title --from 60 --to 200 $(sum < out.y4m)"
  "$kestrel" decode "$fx/dvd_nav.vob" --from 100 --to 400 -o out.y4m 2>/dev/null || true
  echo "decode dvd_nav --from 100 --to 400 $(sum < out.y4m)"
  for a in "$fx"/audio/*.ac3; do
    for opts in "" "--drc off" "--drc heavy --downmix" "--src low" "--src ultra"; do
      rm -f out.wav
      # shellcheck disable=SC2086
      "$kestrel" ac3dec "$a" out.wav $opts 2>/dev/null || true
      if [ -f out.wav ]; then echo "ac3dec $(basename "$a") $opts $(sum < out.wav)"; else echo "ac3dec $(basename "$a") $opts none"; fi
    done
  done
}

if [ "${2:-}" = "--check" ]; then
  list > "$tmp/now.txt"
  if diff -u "$here/expected.txt" "$tmp/now.txt"; then
    echo "exactness: $(wc -l < "$tmp/now.txt") outputs as expected"
  else
    echo "exactness: outputs differ from tools/exactness/expected.txt (above)" >&2
    exit 1
  fi
else
  list
fi
