#!/usr/bin/env bash
# The README's install steps, as written there, work on this machine: the configure step
# makes the folder the install step names, the build step builds the program in it, and the
# install step puts a program that starts into the prefix.
#
#   readme_install_steps_test.sh SOURCE_DIR BUILD_DIR
#
# A whole release build takes minutes on a busy machine, so the build step is checked as far
# as that can be done cheaply: it is run as written on a copy of the source (configured by
# the README's own configure step), with the build tool asked only for its targets; the
# install step then installs the build this suite made (BUILD_DIR), which has the same
# install rules as a release build, into a temporary prefix in place of ~/.local.
set -euo pipefail
source_dir=$1
build_dir=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# The first block of commands under "## Install, update and remove", comments dropped.
steps=$(awk '
  /^## Install, update and remove/ { inside = 1; next }
  inside && /^#/ { exit }
  inside && /^    [^ ]/ { sub(/^    /, ""); sub(/[ \t]+#.*$/, ""); print; seen = 1; next }
  inside && seen && !/^    / { exit }
' "$source_dir/README.md")
echo "README steps:"
echo "$steps"

configure=$(grep -m1 -E '^cmake --preset [a-z]+$' <<<"$steps" || true)
build=$(grep -m1 -E '^cmake --build --preset [a-z]+' <<<"$steps" || true)
install=$(grep -m1 -E '^cmake --install [^ ]+ --prefix [^ ]+$' <<<"$steps" || true)
if [ -z "$configure" ] || [ -z "$build" ] || [ -z "$install" ]; then
  echo "the README does not configure, build and install, in that order, with cmake"
  exit 1
fi
if [ "$(grep -n -m1 -F "$configure" <<<"$steps" | cut -d: -f1)" -gt "$(grep -n -m1 -F "$build" <<<"$steps" | cut -d: -f1)" ] ||
  [ "$(grep -n -m1 -F "$build" <<<"$steps" | cut -d: -f1)" -gt "$(grep -n -m1 -F "$install" <<<"$steps" | cut -d: -f1)" ]; then
  echo "the README's steps are out of order"
  exit 1
fi
installed_from=$(awk '{ print $3 }' <<<"$install")

# A copy of the source without its build trees, where the README's commands run as written.
copy="$tree/source"
mkdir -p "$copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -

if ! (cd "$copy" && $configure >"$tree/configure.log" 2>&1); then
  cat "$tree/configure.log"
  echo "the configure step failed: $configure"
  exit 1
fi
if [ ! -f "$copy/$installed_from/CMakeCache.txt" ]; then
  echo "'$configure' made no $installed_from, which the install step names"
  exit 1
fi
# The build tool is asked only for its list of targets (a dry run would stop at the
# regeneration step that globbing adds); that the program is one of them comes from the
# build file the configure step wrote.
if ! (cd "$copy" && $build --target help >"$tree/build.log" 2>&1); then
  cat "$tree/build.log"
  echo "the build step failed: $build"
  exit 1
fi
if ! grep -q '^build src/brisel_work_desktop:' "$copy/$installed_from/build.ninja"; then
  echo "'$build' would not build the program in $installed_from"
  exit 1
fi

# The install step, with this suite's build and a temporary prefix.
prefix="$tree/prefix"
read -r -a words <<<"$install"
words[2]=$build_dir
words[4]=$prefix
if ! "${words[@]}" >"$tree/install.log" 2>&1; then
  cat "$tree/install.log"
  echo "the install step failed: ${words[*]}"
  exit 1
fi
said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/brisel_work_desktop" --version 2>&1 || true)
case "$said" in
  "Brisel Work "*) echo "installed: $said" ;;
  *)
    echo "the installed program said '$said'"
    exit 1
    ;;
esac
