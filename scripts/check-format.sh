#!/usr/bin/env bash
# Fails when a C++ source of ours is not formatted with the project's .clang-format, when a
# GoogleTest source waits with Qt Test's QTRY_ macros (on a timeout they report to Qt Test's
# logger, which GoogleTest does not read, and return: the test passes), when shellcheck finds
# fault with a shell script of ours, or pyflakes with our Python (unused or undefined names).
# With --fix, formats the C++ sources instead.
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
  mapfile -t scripts < <(git ls-files -co --exclude-standard -- '*.sh' .ci/run | grep -v '^build')
  shellcheck "${scripts[@]}"
  echo "shellcheck: ${#scripts[@]} scripts clean"
  mapfile -t python < <(git ls-files -co --exclude-standard -- '*.py' | grep -v '^build')
  pyflakes3 "${python[@]}"
  echo "pyflakes: ${#python[@]} files clean"
fi
