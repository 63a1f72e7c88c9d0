#!/usr/bin/env bash
# Runs one fuzz target in libFuzzer's fork mode for a bounded time, keeping
# going past crashes (each one saved under fuzz/artifacts/<target>/).
#   fuzz/run_campaign.sh TARGET SECONDS PROCESSES [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=$1 seconds=$2 procs=$3 build=${4:-$(dirname "$here")/build-fuzz}
case $target in
  worker) max_len=131072 timeout=30 ;;
  headers|demux|resample|riff) max_len=65536 timeout=20 ;;
  ac3) max_len=32768 timeout=20 ;;
  project) max_len=16384 timeout=10 ;;
  serve) max_len=20000 timeout=10 ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
mkdir -p "$here/artifacts/$target" "$here/corpus/$target" "$here/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
dict=()
[ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
exec "$build/fuzz/fuzz_$target" "${dict[@]}" -fork="$procs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=3072 \
  -artifact_prefix="$here/artifacts/$target/" "$here/corpus/$target"
