# Sourced by the session scripts: end_processes LISTER ends every process
# that the function LISTER puts in the array `listed`, asked first and then
# killed, and calls LISTER again after each round, since a process may still
# start another as it goes; it returns once LISTER finds none. A process
# that has ended and only waits to be reaped counts as ended: it holds
# nothing open. `running` and `parent_of` read /proc without starting a
# process, so a lister that looks through every process meets none of them.

# The parent of process $1 in `parent`, empty once it is gone.
parent_of() {
  local stat fields
  parent=
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 0
  read -r -a fields <<<"${stat##*) }"
  parent=${fields[1]}
}

# The processes of those named that still run, in `alive`.
running() {
  local pid stat fields
  alive=()
  for pid in "$@"; do
    read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[0]}" != Z ] && alive+=("$pid")
  done
  return 0
}

end_processes() {
  local lister=$1 signal=TERM round=0 step
  local -a listed alive left
  while "$lister" && running "${listed[@]}" && ((${#alive[@]})); do
    left=("${alive[@]}")
    kill -"$signal" "${left[@]}" 2>/dev/null || true
    # Two seconds for the asked to end, looked at often so that the usual
    # quick end costs milliseconds; what is still there is then killed.
    for ((step = 0; step < 100; step++)); do
      running "${left[@]}"
      ((${#alive[@]})) || break
      sleep 0.02
    done
    ((${#alive[@]} == 0)) || signal=KILL
    if ((++round == 20)); then
      echo "end-processes: still running after $round rounds: ${alive[*]}" >&2
      return 1
    fi
  done
}
