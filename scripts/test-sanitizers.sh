#!/usr/bin/env bash
# The sanitizer stage: the whole suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the serial layer (the one place with threads of
# our own) with ThreadSanitizer, and a short run of each libFuzzer target.
#
# Build folders: $SANITIZER_BUILD_BASE-asan, -tsan and -fuzz, the base being
# ./build by default (so ./build-asan and so on). FUZZ_SECONDS sets how long
# each fuzzer runs (20 by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${SANITIZER_BUILD_BASE:-$root/build}"
fuzz_seconds="${FUZZ_SECONDS:-20}"
jobs="$(nproc)"

bash "$root/scripts/setup.sh"

start=$SECONDS
stamp() { echo "== sanitizers: $1 ($((SECONDS - start)) s)" >&2; }
# A failing part does not hide what the later parts would find; the stage
# fails at the end.
failed=()

# Every sanitizer report ends the process that made it, so a finding fails
# the test it happened in instead of scrolling past.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Qt and the X libraries keep process-lifetime allocations that LeakSanitizer
# reports as leaks; leaks are not what this stage is for.
export ASAN_OPTIONS="detect_leaks=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# -O0: a third less compile time than -O1, which matters more here than test speed.
asan_flags="-O0 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# ---- AddressSanitizer + UndefinedBehaviorSanitizer, every test area ----
stamp "address,undefined build"
cmake -S "$root" -B "$base-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$asan_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$base-asan" -j"$jobs"
# The other two builds are configured now and compiled one job at a time
# while the address tests run: those mostly wait on timers and the line, so
# a core is free for the compiler.
cmake -S "$root" -B "$base-tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# fuzzer-no-link gives every library the coverage counters the fuzzer steers
# by; without it only the entry file is instrumented and the fuzzer is blind.
cmake -S "$root" -B "$base-fuzz" -DCMAKE_BUILD_TYPE=Debug -DSETTOOL_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=()
for dir in "$root"/tests/fuzz/corpus/*/; do
  targets+=("fuzz_$(basename "$dir")")
done
stamp "address,undefined tests; thread and fuzzer builds beside them"
(
  cmake --build "$base-tsan" -j1 --target serial_tests
  cmake --build "$base-fuzz" -j1 --target "${targets[@]}"
) >"$base-fuzz/side-builds.log" 2>&1 &
builds=$!
(cd "$base-asan" && ctest --output-on-failure -j"$jobs" --timeout 600) || failed+=("address,undefined tests")
stamp "waiting for the thread and fuzzer builds"
if ! wait "$builds"; then
  cat "$base-fuzz/side-builds.log" >&2
  echo "== sanitizers: the thread or fuzzer build failed" >&2
  exit 1
fi

# ---- ThreadSanitizer, the serial port layer ----
stamp "thread tests"
"$base-tsan/bin/serial_tests" || failed+=("thread tests")

# ---- libFuzzer targets, built with clang ----
# Each fuzzer grows its own copy of the seeds; the repository's corpus stays
# as it is. They run side by side, one a core.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fuzz() {
  local name="${1#fuzz_}"
  cp -r "$root/tests/fuzz/corpus/$name" "$work/$name"
  mkdir -p "$work/$name-artifacts"
  # The targets run no Qt, so leaks found here are the program's own.
  ASAN_OPTIONS=detect_leaks=1 "$base-fuzz/bin/$1" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$name-artifacts/" "$work/$name" >"$work/$name.log" 2>&1
}
report() {
  local name="${1#fuzz_}"
  if [ "$2" -ne 0 ]; then
    tail -n 60 "$work/$name.log" >&2
    echo "== sanitizers: $1 failed; its inputs:" >&2
    for f in "$work/$name-artifacts"/*; do
      [ -e "$f" ] && { echo "$f:" >&2; od -An -tx1 "$f" | head -n 20 >&2; }
    done
    failed+=("$1")
  else
    echo "$1: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs," \
      "corpus $(ls "$work/$name" | wc -l) inputs" >&2
  fi
}
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  stamp "fuzzing ${batch[*]} for ${fuzz_seconds} s"
  pids=()
  for target in "${batch[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    rc=0
    wait "${pids[k]}" || rc=$?
    report "${batch[k]}" "$rc"
  done
done

stamp "done"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== sanitizers: failed: ${failed[*]}" >&2
  exit 1
fi
