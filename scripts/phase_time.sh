# Sourced by scripts/setup and scripts/test: `phase_done NAME` prints the wall time since the previous
# phase ended (or since this file was sourced) in one line, so that every CI log shows where the time
# goes.
phase_start=${EPOCHREALTIME/./}
phase_done() {
  local now=${EPOCHREALTIME/./}
  local tenths=$(((now - phase_start + 50000) / 100000))
  printf '[time] %s: %d.%d s\n' "$1" $((tenths / 10)) $((tenths % 10))
  phase_start=$now
}
