#!/usr/bin/env bash
# Compiles the C# type of the folder dialog script, read on standard input as the program sends it,
# with mono's C# compiler the way Windows PowerShell 5.1's Add-Type compiles it: C# 5, warnings
# treated as errors (Add-Type fails on a warning unless told to ignore them), System.dll referenced
# (Add-Type's other default reference, System.Management.Automation.dll, exists only on Windows and
# the type uses nothing from it). Fails when the type text is missing, ambiguous or does not compile.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/script.ps1"
# The type is the single-quoted here-string given to Add-Type: it opens with "@'" at the end of the
# Add-Type line and closes with "'@" at the start of a line; its text in between is taken verbatim.
awk -v out="$work/type.cs" '
  /^Add-Type -TypeDefinition @'\''$/ { blocks++; inside = 1; next }
  inside && /^'\''@/ { inside = 0; closed++; next }
  inside { print > out }
  END {
    if (blocks != 1 || closed != 1) { printf "picker C#: %d Add-Type type texts, %d closed (want 1)\n", blocks, closed; exit 1 }
  }' "$work/script.ps1"
[ -s "$work/type.cs" ] || { echo "picker C#: the type text is empty"; exit 1; }
if ! mcs -langversion:5 -warnaserror+ -warn:4 -target:library -r:System.dll \
      -out:"$work/picker.dll" "$work/type.cs" >"$work/mcs.log" 2>&1; then
  cat "$work/mcs.log"
  echo "picker C#: the type does not compile"
  exit 1
fi
echo "picker C#: $(grep -c '' "$work/type.cs") lines compiled with mcs $(mcs --version | awk '{print $NF}') (C# 5, warnings as errors)"
