#!/usr/bin/env bash
# Runs the control-panel program under Wine on a virtual X server, checks its dialog and takes a
# screenshot of it:
#   panel-run.sh PREFIX SMOKE MODULE_DIR SCREENSHOT
# PREFIX is a Wine prefix of this test's own, made afresh, in which Wine draws the windows'
# frames itself (no window manager runs); SMOKE is ovmsmoke.exe, which prepares the registry as
# the installer leaves it, starts the program and checks its window ("panel"), and closes it
# ("panelclose"); SCREENSHOT is the PNG of the dialog's window, taken in between, on which the
# dialog's background is checked too. Every step is bounded in time; the X server and the
# prefix's wineserver are stopped at the end.
set -euo pipefail
prefix=$1
smoke=$2
modules=$3
screenshot=$4
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installation dialogs in a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

work=$(mktemp -d)
xvfb=""
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The X server takes a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 300); do
  if [ -s "$work/display" ] || ! kill -0 "$xvfb" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if ! [ -s "$work/display" ]; then
  echo "Xvfb did not start:"
  cat "$work/xvfb.log"
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"

# Wine's first start in a new prefix takes a while, more on a loaded machine; a start that
# fails or hangs is tried once more in a prefix made anew. The prefix gets the fonts that Wine
# ships (this Wine does not find them in its data folder by itself, and without Marlett the
# caption buttons show letters), and dialogs get MS Sans Serif, the font a template of this kind
# is laid out in: Wine's own Tahoma, which dialogs get otherwise, is wider at 8 points and wraps
# labels of the panel that fit in MS Sans Serif.
fonts=/usr/share/wine/fonts
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
make_prefix() {
  timeout 60 wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  timeout 300 wine wineboot --init >/dev/null 2>&1 &&
    timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 &&
    timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1 &&
    timeout 60 wine reg add "$substitutes" /v 'MS Shell Dlg' /d 'MS Sans Serif' /f >/dev/null 2>&1 &&
    timeout 60 wine reg add "$substitutes" /v 'MS Shell Dlg 2' /d 'MS Sans Serif' /f >/dev/null 2>&1 &&
    timeout 120 wineserver -w &&
    if compgen -G "$fonts/*.ttf" >/dev/null; then cp "$fonts"/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"; fi
}
if ! make_prefix && ! make_prefix; then
  echo "the Wine prefix could not be made"
  exit 1
fi

# Output goes through files: the wineserver that a Windows program starts keeps its output open.
if ! timeout 180 wine "$smoke" panel "$modules" >"$work/panel.txt"; then
  tr -d '\r' <"$work/panel.txt"
  exit 1
fi
tr -d '\r' <"$work/panel.txt" | tee "$work/panel-lf.txt"
read -r x y width height < <(sed -n 's/^panel window: //p' "$work/panel-lf.txt")
read -r bx by colour < <(sed -n 's/^panel background: //p' "$work/panel-lf.txt")

# The window as the X server shows it, once two screenshots in a row are the same (the program
# has drawn it all).
previous=""
for _ in $(seq 50); do
  timeout 60 import -display "$DISPLAY" -window root -crop "${width}x${height}+${x}+${y}" +repage "$work/shot.png"
  current=$(md5sum <"$work/shot.png")
  if [ "$current" = "$previous" ]; then
    break
  fi
  previous=$current
  sleep 0.2
done
cp "$work/shot.png" "$screenshot"
echo "screenshot: $screenshot"

status=0
pixel=$(convert "$screenshot" -format "%[hex:p{$((bx - x)),$((by - y))}]" info:)
if [ "${pixel:0:6}" != "${colour^^}" ]; then
  echo "the dialog's background is #$pixel on the screen, not the 3D face colour #${colour^^}"
  status=1
fi

timeout 120 wine "$smoke" panelclose "$modules" >"$work/close.txt" || status=1
tr -d '\r' <"$work/close.txt"
exit $status
