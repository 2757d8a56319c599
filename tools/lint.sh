#!/bin/bash
# The tree's lint, run by tools/run-tests.sh before the suites (about a
# second): the C++ layout of .clang-format, shellcheck's warnings in the
# scripts, and pyflakes over the Python files. Checks the files git tracks,
# so a build folder or a stray file never counts. Exits 1 on any finding.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT" || exit 2
status=0
check() {
  local name=$1; shift
  if "$@"; then echo "lint: $name clean"; else echo "lint: $name FAILED" >&2; status=1; fi
}
mapfile -t cpp < <(git ls-files '*.cpp' '*.h')
mapfile -t shell < <(git ls-files '*.sh')
mapfile -t python < <(git ls-files '*.py')
check "clang-format (${#cpp[@]} files)" clang-format --dry-run -Werror "${cpp[@]}"
check "shellcheck (${#shell[@]} scripts)" shellcheck -S warning "${shell[@]}"
check "pyflakes (${#python[@]} files)" pyflakes3 "${python[@]}"
exit $status
