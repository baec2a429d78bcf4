#!/usr/bin/env bash
# Checks that the system's folders include one another in one direction only, from the
# run modes down to the platform layer:
#
#   app -> webadmin -> admin -> metrics -> http -> output -> report -> usage -> tokens -> cluster
#   -> state -> policy -> log -> platform
#
# webadmin (the signed-in administration pages over HTTPS) sits above admin, whose
# requests it carries out for the pages, as the administrator's channel does for vornctl.
# report (the reading of the usage log, its figures and their running totals) sits
# above usage, whose log it reads, and below output, whose pages show its figures:
# vornctl report and the server's own pages count alike.
# policy (the seat policy's language and its checks) sits below state and cluster, as
# their ledgers apply a policy at each grant they make.
#
# A file may include headers of its own folder and of the folders below it, never of a
# folder above it, so the include graph between folders has no circle. Tests
# (*_test.cpp) may also include the shared test support in tests/support. Production
# code never includes tests/, tools/, bench/ or fuzz/. Prints every include that breaks
# the order and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../.."

layers=(platform log policy state cluster tokens usage report output http metrics admin webadmin app)
rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [[ ${layers[$i]} == "$1" ]]; then echo "$i"; return; fi
  done
  echo -1
}

failures=0
while IFS= read -r file; do
  folder=${file%%/*}
  own=$(rank_of "$folder")
  while IFS=: read -r line target; do
    target_folder=${target%%/*}
    [[ $target_folder == "$folder" ]] && continue
    if [[ $target_folder == tests && $file == *_test.cpp && $target == tests/support/* ]]; then
      continue
    fi
    theirs=$(rank_of "$target_folder")
    if (( theirs < 0 || theirs > own )); then
      echo "$file:$line includes $target (${target_folder} is not below ${folder})"
      failures=$((failures + 1))
    fi
  done < <(grep -no '^#include "[^"]*"' "$file" | sed 's/:#include "/:/; s/"$//')
done < <(find "${layers[@]}" -name '*.h' -o -name '*.cpp' | sort)

if (( failures > 0 )); then
  echo "include graph: $failures include(s) against the folder order ${layers[*]}" >&2
  exit 1
fi
echo "include graph: every folder includes only itself and the folders below it"
