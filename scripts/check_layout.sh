#!/usr/bin/env bash
# Checks the layout rules the build relies on, prints every violation and exits non-zero when
# there is one:
#   - a module's private header (<module>_internal.h) is included only by the files in the
#     module's own folder and by its tests under tests/<module>/;
#   - nothing outside tests/ includes from tests/, and only tests/ and bench/ include from
#     testing/ (the loopback servers they share);
#   - no relative path exists both under src/ and under host/ (they share the include path).
set -euo pipefail
cd "$(dirname "$0")/.."

violations=0
report() {
  echo "layout: $*"
  violations=$((violations + 1))
}

# Every C++ source and header of the project, as "<path>" relative to the root.
mapfile -t sources < <(find src host apps tests bench fuzz testing -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)

# The quoted includes of one file, one per line.
includes_of() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"
}

for file in "${sources[@]}"; do
  while IFS= read -r included; do
    [[ -n "$included" ]] || continue

    if [[ "$file" != tests/* && "$included" =~ (^|/)tests/ ]]; then
      report "$file includes \"$included\" from tests/"
    fi
    if [[ "$file" != tests/* && "$file" != bench/* && "$file" != testing/* && "$included" =~ ^testing/ ]]; then
      report "$file includes \"$included\" from testing/"
    fi

    name=$(basename "$included")
    if [[ "$name" == *_internal.h ]]; then
      module=${name%_internal.h}
      # Where the header lives: beside the includer, or under one of the include roots.
      header=""
      for candidate in "$(dirname "$file")/$included" "src/$included" "host/$included"; do
        if [[ -f "$candidate" ]]; then
          header=$(realpath --relative-to=. "$candidate")
          break
        fi
      done
      if [[ -z "$header" ]]; then
        report "$file includes \"$included\", which is not in the tree"
        continue
      fi
      folder=$(dirname "$header")
      if [[ "$file" != "$folder"/* && "$file" != tests/"$module"/* ]]; then
        report "$file includes the private header $header of $module"
      fi
    fi
  done < <(includes_of "$file")
done

# One relative path in both trees: which of the two an include reaches depends on the order
# of the include directories.
while IFS= read -r path; do
  [[ -n "$path" ]] && report "src/$path and host/$path share one include path"
done < <(comm -12 <(cd src && find . -type f | sed 's|^\./||' | sort) \
                  <(cd host && find . -type f | sed 's|^\./||' | sort))

if ((violations > 0)); then
  echo "layout: $violations violation(s)"
  exit 1
fi
