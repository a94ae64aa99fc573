#!/usr/bin/env bash
# The dev preset configured into a build folder of any name trusts the CA made in that
# folder, the one the local service of that build answers with; and a cache still naming
# another tree's dev CA is brought back to this tree's own.
#
#   dev_preset_elsewhere_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
build="$tree/elsewhere"

ca_setting() { sed -n 's/.*updater_ca_file = "\(.*\)";/\1/p' "$build/src/generated/build_settings.hpp"; }

failed=0
(cd "$source_dir" && cmake --preset dev -B "$build" -DBRISEL_BUILD_TESTS=OFF >"$tree/configure.log" 2>&1) ||
  { cat "$tree/configure.log"; exit 1; }
if [ "$(ca_setting)" != "$build/dev-update-host/ca.pem" ] || [ ! -f "$build/dev-update-host/ca.pem" ]; then
  echo "the build in $build trusts '$(ca_setting)', not its own CA"
  failed=1
fi

(cd "$source_dir" && cmake --preset dev -B "$build" -DBRISEL_UPDATER_CA_FILE="$source_dir/build/dev/dev-update-host/ca.pem" \
  >"$tree/configure.log" 2>&1) || { cat "$tree/configure.log"; exit 1; }
if [ "$(ca_setting)" != "$build/dev-update-host/ca.pem" ]; then
  echo "with another tree's dev CA in its cache the build trusts '$(ca_setting)'"
  failed=1
fi
if ! grep -q "names another build tree's dev CA" "$tree/configure.log"; then
  echo "configuring with another tree's dev CA said nothing about it"
  failed=1
fi
exit $failed
