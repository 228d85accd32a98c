#!/bin/sh
# The C and C++ sources follow .clang-format: the check prints the files
# that do not and fails.  Skipped (exit 77) where clang-format is missing.
set -eu
top=$1
command -v clang-format >/dev/null 2>&1 || { echo "clang-format not installed: skipped"; exit 77; }
cd "$top"
failed=0
for file in $(git ls-files '*.c' '*.cpp' '*.h' '*.hpp'); do
    if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file (clang-format -i $file)"
        failed=1
    fi
done
exit $failed
