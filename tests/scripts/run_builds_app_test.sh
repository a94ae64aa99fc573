#!/usr/bin/env bash
# scripts/run builds the application after every edit. It runs here in a tree of its own: a
# small CMake project whose dev preset has the two targets scripts/run builds, the
# application among thousands of others, so that the target listing scripts/run reads is far
# longer than a pipe holds (a reader that stops at the first match kills such a listing with
# SIGPIPE). The service program it builds exits at once, so scripts/run stops after building.
#
#   run_builds_app_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/scripts"
cp "$source_dir/scripts/run" "$tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
chmod +x "$tree/scripts/setup"
cat >"$tree/CMakePresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [{ "name": "dev", "generator": "Ninja", "binaryDir": "${sourceDir}/build/dev" }]
}
JSON
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(run_fixture C)
# The listing names custom targets first, in the order they are declared: the application
# first, then the long tail.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/src)
add_custom_target(brisel_work_desktop
  COMMAND ${CMAKE_C_COMPILER} ${CMAKE_SOURCE_DIR}/app.c -o ${CMAKE_BINARY_DIR}/src/brisel_work_desktop)
foreach(i RANGE 3000)
  add_custom_target(filler_target_with_a_rather_long_name_${i})
endforeach()
add_executable(brisel-devservice service.c)
set_target_properties(brisel-devservice PROPERTIES RUNTIME_OUTPUT_DIRECTORY tools)
CMAKE
printf 'int main(void) { return 1; }\n' >"$tree/service.c"

failed=0
for edit in first second third fourth; do
  printf '#include <stdio.h>\nint main(void) { puts("%s"); return 0; }\n' "$edit" >"$tree/app.c"
  (cd "$tree" && DISPLAY=display.invalid:0 WAYLAND_DISPLAY='' scripts/run >"$tree/run.log" 2>&1) || true
  said=$("$tree/build/dev/src/brisel_work_desktop" 2>/dev/null || true)
  if [ "$said" != "$edit" ]; then
    echo "after the edit to '$edit' the application says '$said'; scripts/run said:"
    cat "$tree/run.log"
    failed=1
  fi
done
exit $failed
