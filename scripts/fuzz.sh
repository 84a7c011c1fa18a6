#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time (FUZZ_SECONDS, 30 by default), starting from its committed seeds in
# fuzz/corpus/<target>/. Fails on the first finding; the input that shows
# it is left in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
targets=(line_reader_fuzzer trim_fuzzer options_fuzzer quote_fuzzer)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

findings=build/fuzz/findings
mkdir -p "$findings"
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds} s"
  # New inputs go to a scratch corpus, so the committed seeds stay as they are.
  scratch=build/fuzz/corpus/$target
  mkdir -p "$scratch"
  build/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch" "fuzz/corpus/$target"
done
echo "== no findings"
