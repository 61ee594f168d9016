#!/usr/bin/env bash
# `cmake --install` of the build folder $1 into a throw-away prefix: the program's folder holds the
# shared libraries with runpaths to their own folder and the four folders the loaders walk; the
# sample program installed there runs from it, loads the plug-in installed beside it and exits 0.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component sample >/dev/null
bin=$prefix/bin

for folder in coreSystem internalSystem customSystem module; do
  [ -d "$bin/$folder" ] || fail "missing folder $folder"
done
for file in libvoxa_audio_mixer.so libvoxa_audio_resample.so vorlan_sample_app \
            customSystem/Echo_vsystem.dll; do
  [ -f "$bin/$file" ] || fail "missing $file"
  runpath=$(readelf -d "$bin/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || fail "$file runpath is '$runpath'"
done
# No installed binary searches the build folder for its libraries.
while IFS= read -r -d '' file; do
  if readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)' | grep -qF "$build"; then
    fail "$file searches the build folder"
  fi
done < <(find "$bin" -type f -print0)
# The mixer finds the converter beside itself.
# (ldd's output is read whole: grep -q ending early would fail the pipe under pipefail.)
resolved=$(ldd "$bin/libvoxa_audio_mixer.so")
grep -qF "libvoxa_audio_resample.so => $bin/" <<<"$resolved" ||
  fail "the mixer does not resolve the converter from its own folder"

home=$prefix/home
mkdir -p "$home"
code=0
(cd "$prefix" && env -i PATH=/usr/bin:/bin HOME="$home" APPDATA="$home" PROGRAMDATA="$home" \
  VORLAN_PLATFORM_ROOT="$prefix/platform" "$bin/vorlan_sample_app" >"$prefix/out.txt" 2>&1) ||
  code=$?
[ "$code" -eq 0 ] || { cat "$prefix/out.txt" >&2; fail "the installed program exited with $code"; }
log=$(find "$home" -name 'vorlan_sample_app.log' | head -n 1)
[ -n "$log" ] || fail "the installed program wrote no log"
grep -q 'Load DynamicSystem \[Echo_vsystem:EchoSystem\] Success' "$log" ||
  fail "the installed program did not load its plug-in"
echo "install_test: ok"
