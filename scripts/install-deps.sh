#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run
# again: it asks apt only for what is missing and npm only when a lock changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# install-deps.sh [--only DIR | --except DIR]: all npm projects, one, or all but one.
only= except=
case "${1:-}" in
  --only) only=$2 ;;
  --except) except=$2 ;;
esac

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libsqlite3-dev sqlite3 libssl-dev openssl nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev libre2-dev
  libcurl4-openssl-dev curl libicu-dev zlib1g-dev uuid-dev libpoppler-cpp-dev libexpat1-dev libmodest-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  procps util-linux lsof psmisc poppler-utils x11-utils python3-gi gir1.2-gtk-3.0 binutils python3-dbusmock
  libkeybinder-3.0-dev libayatana-appindicator3-dev xdotool xclip unzip zip
  libsodium-dev minisign libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr imagemagick libimage-exiftool-perl
  libpulse-dev libsndfile1-dev libavformat-dev libavcodec-dev libswresample-dev
  pulseaudio pulseaudio-utils espeak-ng sox ffmpeg
  # Letters of every language the window speaks (Devanagari, Urdu, Chinese
  # and Japanese among them), its symbols and the emoji an assistant may wear.
  fonts-noto-core fonts-wqy-microhei fonts-noto-color-emoji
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
