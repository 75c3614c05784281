#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest; then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit tests there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/check-co-await.sh" # GCC 12 miscompiles co_await in conditions: refuse the pattern
"$root/scripts/setup.sh"

"$root/scripts/build.sh" "$root/build-ci" -DKELVRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build-ci" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs")

"$root/scripts/build.sh" "$root/build-asan" -DKELVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DKELVRA_SANITIZE=address,undefined
(cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --parallel "$jobs" -L unit)
