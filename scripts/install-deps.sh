#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, or with
# --app only what the app a person runs needs to build and run. Safe to run
# again: it asks apt only for what is missing and npm only when a lock changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# install-deps.sh [--app | --only DIR | --except DIR]: everything; the app's
# part alone (no test-only packages, no npm projects under tests/, among them
# the slow test-only SQLCipher reader); or all npm projects, one, or all but one.
only= except= app=
case "${1:-}" in
  --app) app=1 ;;
  --only) only=$2 ;;
  --except) except=$2 ;;
esac

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libsqlite3-dev sqlite3 libssl-dev openssl nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev libre2-dev
  libcurl4-openssl-dev curl libicu-dev zlib1g-dev uuid-dev libpoppler-cpp-dev libexpat1-dev libmodest-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev
  procps util-linux lsof binutils
  libkeybinder-3.0-dev libayatana-appindicator3-dev unzip zip
  libsodium-dev minisign libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr
  libpulse-dev libsndfile1-dev libavformat-dev libavcodec-dev libswresample-dev
  pulseaudio pulseaudio-utils espeak-ng ffmpeg
  # Letters of every language the window speaks (Devanagari, Urdu, Chinese
  # and Japanese among them), its symbols and the emoji an assistant may wear.
  fonts-noto-core fonts-wqy-microhei fonts-noto-color-emoji
)
# What only the tests use: the window's driver and a display of their own,
# the bus mock, keys typed and read, the keymap changed, and the tools that make and check their files.
[ -n "$app" ] || packages+=(
  webkit2gtk-driver xvfb xauth x11-utils xdotool x11-xkb-utils xclip libxtst-dev python3-gi gir1.2-gtk-3.0 python3-dbusmock
  psmisc poppler-utils imagemagick libimage-exiftool-perl sox
  # The accessibility bus and registry a desktop runs, which GTK's bridge asks for.
  at-spi2-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the machine image on some hosts; Debian's own
# nodejs is the fallback.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The engine's picture reader is built against Node's own headers, which
# Debian's nodejs leaves to libnode-dev.
if [ ! -f /usr/include/node/node_api.h ]; then
  sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq --no-install-recommends libnode-dev
fi

# npm projects: install only when the lock file is newer than the last install.
# Native add-ons build against the system's Node headers (no header download).
[ -d /usr/include/node ] && export npm_config_nodedir=/usr
# The projects install side by side: each mostly waits on the registry.
installs=()
for dir in ui engine packaging/whisper tests/at_rest/reader tests/local_api_sdk tests/support/peers; do
  [ -f "$here/$dir/package-lock.json" ] || continue
  { [ -n "$only" ] && [ "$dir" != "$only" ]; } && continue
  [ "$dir" = "$except" ] && continue
  { [ -n "$app" ] && [[ "$dir" == tests/* ]]; } && continue
  stamp="$here/$dir/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/$dir/package-lock.json" "$stamp"; then
    # The speech add-on names prebuilt builds for other systems that the
    # registry does not hold, so its lock cannot list them and npm ci refuses
    # it; npm install with the same lock installs exactly the locked Linux build.
    verb=ci; [ "$dir" = packaging/whisper ] && verb=install
    (cd "$here/$dir" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm $verb --omit=optional --no-audit --no-fund --loglevel=error &&
      cp package-lock.json "$stamp") &
    installs+=($!)
  fi
done
for pid in "${installs[@]}"; do
  wait "$pid" || { echo "install-deps: npm ci failed" >&2; exit 1; }
done
