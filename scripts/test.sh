#!/usr/bin/env bash
# Sets everything up, builds, and runs every test suite: native (CTest), page (Vitest),
# end to end (the real program under Xvfb through WebKitWebDriver) and the fuzzers.
# Ends with one line "N passed, N failed" over all suites.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" || { echo "0 passed, 1 failed"; exit 1; }

logs="$root/build/test-logs"
mkdir -p "$logs"
passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

echo "== native tests"
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) 2>&1 | tee "$logs/native.log"
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/native.log" | tail -1)
if [ -n "$line" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  add $((total - bad)) "$bad"
else
  add 0 1
fi

echo "== page tests"
(cd "$root/ui" && npx vitest run --reporter=default --reporter=json --outputFile="$logs/page.json") 2>&1 | tee "$logs/page.log"
if [ -f "$logs/page.json" ]; then
  read -r ok bad < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numFailedTestSuites||0))' "$logs/page.json")
  add "$ok" "$bad"
else
  add 0 1
fi

echo "== end-to-end tests"
if [ -d "$root/tests/e2e" ]; then
  rm -f "$logs/e2e.rc"
  (cd "$root/tests/e2e" && GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" \
     sh -c 'node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout \
       --test-reporter=tap --test-reporter-destination="$1" ./*.test.mjs; echo $? >"$2"' sh "$logs/e2e.tap" "$logs/e2e.rc") \
     2>&1 | tee "$logs/e2e.log"
  ok=$(grep -E '^# pass ' "$logs/e2e.tap" | awk '{print $3}')
  bad=$(grep -E '^# fail ' "$logs/e2e.tap" | awk '{print $3}')
  # A failed before or after hook fails no test of its own: its tests count as cancelled, or none.
  cancelled=$(grep -E '^# cancelled ' "$logs/e2e.tap" | awk '{print $3}')
  bad=$(( ${bad:-1} + ${cancelled:-0} ))
  [ "$bad" -eq 0 ] && [ "$(cat "$logs/e2e.rc" 2>/dev/null)" != 0 ] && bad=1
  add "${ok:-0}" "$bad"
fi

echo "== fuzzing"
"$root/fuzz/run.sh" "$root/build/fuzz" "${FUZZ_SECONDS:-30}" 2>&1 | tee "$logs/fuzz.log"
add "$(grep -c ': passed' "$logs/fuzz.log")" "$(grep -c ': failed' "$logs/fuzz.log")"
if ! grep -qE ': (passed|failed)' "$logs/fuzz.log"; then add 0 1; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
