#!/usr/bin/env bash
# Fails when a C++ source of ours is not formatted with the project's .clang-format, or when a
# GoogleTest source waits with Qt Test's QTRY_ macros (on a timeout they report to Qt Test's
# logger, which GoogleTest does not read, and return: the test passes). With --fix, formats
# the sources instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v '^build')
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  qtry=$(grep -l -E '\bQTRY_[A-Z_]+' "${files[@]}" | xargs -r grep -l -E 'gtest/gtest\.h' || true)
  if [ -n "$qtry" ]; then
    echo "QTRY_ macros in GoogleTest sources (wait with ASSERT_TRUE(QTest::qWaitFor(...))):" >&2
    echo "$qtry" >&2
    exit 1
  fi
  clang-format --dry-run --Werror "${files[@]}"
  echo "Formatting: ${#files[@]} files clean"
fi
