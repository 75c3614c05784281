#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest; then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit tests there; then builds the
# tests of the code that runs threads beside the host's main loop (the shared platform library's
# timers and channels, the host, the bridge plug-in's status timer and traffic poll, the local
# proxies' owner-only front) with ThreadSanitizer and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/check-co-await.sh" # GCC 12 miscompiles co_await in conditions: refuse the pattern
"$root/scripts/setup.sh"

"$root/scripts/build.sh" "$root/build-ci" -DKELVRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build-ci" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs")

# Only the unit tests' executables (and the helpers they start) are built, so the step stays short.
cmake -S "$root" -B "$root/build-asan" -G Ninja -DKELVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DKELVRA_SANITIZE=address,undefined
cmake --build "$root/build-asan" --parallel "$jobs" --target kelvra_unit_tests
(cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --parallel "$jobs" -L unit)

# Only these tests' targets are built, so the step stays short.
tsan_tests=(system_tests async_tests channels_tests host_tests morvane_vless_linux_tests morvane_vless_linux_front_tests
  fwd_unit_tests)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DKELVRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVRA_SANITIZE=thread
cmake --build "$root/build-tsan" --parallel "$jobs" --target "${tsan_tests[@]}"
tsan_names="$(IFS='|'; echo "${tsan_tests[*]}")"
# Qt is not built with the sanitizer: what its own code does (allocating and freeing its events on
# two threads, its wait conditions) is left out; our code's hand-overs are seen.
(cd "$root/build-tsan" && QT_QPA_PLATFORM=offscreen \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1" \
  ctest --output-on-failure --parallel "$jobs" -L unit -R "^(${tsan_names})\$")
