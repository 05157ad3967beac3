#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree differs from what
# clang-format makes of it with the root's .clang-format. Every file is checked
# (the whole tree is formatted), so no reference commit or history is needed:
# it works the same in a shallow clone, a tarball and a working copy, where
# new files not yet added count too. Exit 77: no clang-format on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}

if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 77
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp')
else
  mapfile -t files < <(find src tools tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) | sort)
fi

# Files deleted in the working copy are still listed by git until committed.
present=()
for file in "${files[@]}"; do
  [[ -f $file ]] && present+=("$file")
done

# One run over all files: clang-format names each line it would change.
report=$(printf '%s\0' "${present[@]}" | xargs -0 "$formatter" --style=file --dry-run 2>&1) || {
  echo "$report" >&2
  exit 1
}
if [[ -n $report ]]; then
  echo "check-format: not formatted, run clang-format -i on:" >&2
  grep -o '^[^:]*:[0-9]*:[0-9]*: warning' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  exit 1
fi
