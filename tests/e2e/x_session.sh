# Sourced by the windowed end-to-end scripts: what e2e_lib.sh gives every
# end-to-end script, start_x_session and no_validation_messages.
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

# start_x_session ICD: a private X server (its display number comes back
# through a pipe), lavapipe through ICD, SDL's dummy audio driver and fresh
# per-user folders.
start_x_session() {
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 display < "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$display
  export VK_ICD_FILENAMES=$1 SDL_AUDIODRIVER=dummy XDG_DATA_HOME=$work/user HOME=$work/home
  mkdir -p "$work/user" "$work/home"
}

# no_validation_messages NAME: NAME's standard error has no validation line.
no_validation_messages() { ! grep -q "^vulkan: " "$work/$1.err" || { cat "$work/$1.err"; fail "$1: validation messages"; }; }
