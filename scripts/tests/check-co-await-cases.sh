#!/usr/bin/env bash
# The co_await source check against its fixtures: every line marked "flagged" is reported and
# nothing else; the clean fixture gives no report and exit 0.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/../check-co-await.sh"
cases="$here/co-await-cases"
failed=0

expected="$(grep -n '// flagged' "$cases/flagged.cpp" | cut -d: -f1)"
reported="$("$check" "$cases/flagged.cpp" | cut -d: -f2 | sort -n)"
if [[ "$reported" != "$expected" ]]; then
  echo "flagged.cpp: expected lines:" $expected "reported:" $reported
  failed=1
fi
if "$check" "$cases/flagged.cpp" >/dev/null; then
  echo "flagged.cpp: the check exited 0"
  failed=1
fi
if ! output="$("$check" "$cases/clean.cpp")"; then
  echo "clean.cpp: unexpected report: $output"
  failed=1
fi
exit "$failed"
