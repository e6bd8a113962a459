# Shared by the scripts: install what is missing, configure and build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libjpeg62-turbo-dev qt6-base-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core fonts-liberation libxcb1-dev
  help2man librsvg2-bin liburing-dev libxxhash-dev libtiff-dev libspng-dev libwebp-dev liblcms2-dev
  libopenjp2-7-dev)
# Making the Debian package and judging it.
PACKAGE_PACKAGES=(dpkg-dev file lintian desktop-file-utils appstream man-db python3-debian)
TEST_PACKAGES=(libjpeg-turbo-progs imagemagick clang libclang-rt-14-dev xvfb x11-apps x11-utils
  libtiff-tools python3-pil python3-numpy libvips-tools gdal-bin openslide-tools
  iipimage-server libfcgi-bin webp libopenjp2-tools
  slurm-wlm munge
  openbox xdotool wmctrl chromium "${PACKAGE_PACKAGES[@]}")
# The build brings in the viewer library with npm: Debian's nodejs and npm, unless a Node.js
# with its own npm is there already (it cannot be installed beside Debian's npm).
NODE_PACKAGES=(nodejs npm)

ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  # Another installer may hold dpkg's lock (a second script run at the same time): wait for it.
  local wait=(-o DPkg::Lock::Timeout=900)
  $sudo apt-get "${wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq "${missing[@]}"
}

ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  ensure_packages "${NODE_PACKAGES[@]}"
}

# build DIR [cmake options...] [-- targets...]
build() {
  ensure_node
  local dir=$1 options=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  cmake -S "$ROOT" -B "$dir" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
}
