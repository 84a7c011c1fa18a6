#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side for a
# bounded time (FUZZ_SECONDS, 30 by default), each from its committed seeds in
# fuzz/corpus/<target>/. Each target's progress goes to
# build/fuzz/logs/<target>.log; one line per target tells how it went, and
# a finding is shown in full, with the input that shows it left in
# build/fuzz/findings/. Fails when any target has a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
targets=(line_reader_fuzzer trim_fuzzer options_fuzzer quote_fuzzer line_sort_fuzzer
  sort_run_fuzzer)

logs=build/fuzz/logs
findings=build/fuzz/findings
mkdir -p "$logs" "$findings"
if ! { cmake --preset fuzz && cmake --build --preset fuzz --target "${targets[@]}"; } \
  >"$logs/build.log" 2>&1; then
  cat "$logs/build.log"
  echo "fuzz: the targets did not build"
  exit 1
fi

# One fuzzer a core, all at once: the run takes FUZZ_SECONDS, not six times
# that.
fuzz() {
  local target=$1
  # New inputs go to a scratch corpus, so the committed seeds stay as they are.
  local scratch=build/fuzz/corpus/$target
  mkdir -p "$scratch"
  build/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch" "fuzz/corpus/$target" >"$logs/$target.log" 2>&1
}
pids=()
for target in "${targets[@]}"; do
  fuzz "$target" &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$logs/$target.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $target: ${runs:-?}, ${coverage:-cov: ?}, no findings"
  else
    cat "$log"
    echo "fuzz $target: FINDING (log above, input in $findings/)"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  exit 1
fi
