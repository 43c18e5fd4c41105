# Shared by the benchmark scripts (sourced): a process's descendants and its CPU time.

# The process and all its descendants (the web view's processes), by pid.
process_tree() {
  local all
  all=$(ps -e -o pid=,ppid=)
  local -a queue=("$1") tree=()
  while ((${#queue[@]})); do
    local next=${queue[0]}
    queue=("${queue[@]:1}")
    tree+=("$next")
    queue+=($(awk -v parent="$next" '$2 == parent { print $1 }' <<<"$all"))
  done
  echo "${tree[@]}"
}

# utime + stime of a process, in clock ticks (fields 14 and 15 of /proc/PID/stat, counted after
# the command name, which may hold blanks).
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}
