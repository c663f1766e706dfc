#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Prints one line
# "SUITE: N passed, N failed" per suite and exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")"

scripts/install-deps || { echo "install-deps failed" >&2; exit 1; }
scripts/build app tests || { echo "build failed" >&2; exit 1; }

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
summary=()
failed=0

record() {  # name passed failed [note]
  summary+=("$1: $2 passed, $3 failed${4:+ ($4)}")
  [ "$3" -eq 0 ] && [ -z "${4:-}" ] || failed=1
}

# Counts a Vitest JSON report; a run that produced no report counts as a failure.
vitest_counts() {
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    // A file that failed to load, or a run with no tests, fails without failing a test.
    const broken = (!r.success && r.numFailedTests === 0) || r.numTotalTests === 0 ? 1 : 0;
    console.log(r.numPassedTests, r.numFailedTests + broken);
  ' "$1" 2>/dev/null || echo "0 1"
}

run_vitest() {  # name config [filter]
  local name=$1 config=$2; shift 2
  echo "=== $name"
  npx vitest run --config "$config" --reporter=default --reporter=json \
    --outputFile.json="$results/$name.json" "$@"
  read -r p f < <(vitest_counts "$results/$name.json")
  record "$name" "$p" "$f"
}

echo "=== host (GoogleTest, AddressSanitizer + UBSan)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --output-junit "$results/host.xml"
ctest_rc=$?
if [ -f "$results/host.xml" ]; then
  total=$(grep -o 'tests="[0-9]*"' "$results/host.xml" | head -1 | tr -dc 0-9)
  bad=$(( $(grep -o 'failures="[0-9]*"' "$results/host.xml" | head -1 | tr -dc 0-9) + \
          $(grep -o 'errors="[0-9]*"' "$results/host.xml" | head -1 | tr -dc 0-9 || echo 0) ))
  note=""
  [ "$ctest_rc" -ne 0 ] && [ "$bad" -eq 0 ] && note="ctest exited with $ctest_rc"
  record host $((total - bad)) "$bad" "$note"
else
  record host 0 1 "no ctest report"
fi

# The libFuzzer harnesses (tag reader, kept files and lyrics, the guest server): the
# committed regressions and the seeds, then a fixed number of mutations from a fixed seed,
# so every machine runs the same inputs.
echo "=== fuzz (libFuzzer over the tag reader, the host's parsers and the guest server)"
: >"$results/fuzz.txt"
for harness in tag_reader parsers guest_server; do
  scripts/fuzz --runs 10000 --seed 1 --fresh "$harness" | tee -a "$results/fuzz.txt" || true
done
read -r fuzz_runs fuzz_found fuzz_tables < <(awk -F'|' '$2 ~ /^ (tag_reader|parsers|guest_server) / { r += $3; f += $10; n++ }
  END { print r + 0, f + 0, n + 0 }' "$results/fuzz.txt")
((fuzz_tables == 3)) || fuzz_found=$((fuzz_found + 3 - fuzz_tables))  # a harness that printed no table failed
record fuzz "${fuzz_runs:-0}" "${fuzz_found:-1}"

# Which way the UI's imports flow, and no import circles (eslint.config.js).
echo "=== imports (the UI's layers)"
lint_files=$(find ui -name '*.ts' -o -name '*.tsx' | grep -vc '\.test\.tsx\?$')
if npx eslint ui; then record imports "$lint_files" 0; else record imports 0 1 "see the eslint report above"; fi

run_vitest ui vite.config.ts
run_vitest e2e tests/vitest.config.ts tests/e2e
run_vitest window tests/vitest.config.ts tests/window

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
