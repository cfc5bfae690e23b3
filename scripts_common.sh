# Shared by run.sh and test.sh: install what the build needs, then build one tree.
set -euo pipefail

PACKAGES="build-essential cmake pkg-config libtiff-dev libpng-dev zlib1g-dev libgtest-dev libbenchmark-dev graphicsmagick libtbb-dev libhwy-dev python3-jpylyzer pngcheck libtiff-tools"

install_missing() {
  local missing=""
  for p in $PACKAGES; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "Installing:$missing"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
  fi
}

# build_tree DIR BUILD_TYPE [extra cmake args...]
build_tree() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
