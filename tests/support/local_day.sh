# The local calendar day as the tests of the whole program see it, through date(1) and the
# system's zone data; sourced by the end-to-end scripts.

# A time zone whose calendar day is not UTC's at this moment: UTC-12, a day behind until
# 12:00 UTC, before 11:00 UTC; else UTC+14, a day ahead from 10:00 UTC until UTC's midnight.
zone_off_utc_day() {
  if ((10#$(date -u +%H) < 11)); then echo Etc/GMT+12; else echo Pacific/Kiritimati; fi
}

# The weekday of this moment in zone $1: 1 = Monday ... 7 = Sunday.
weekday_in() { TZ=$1 date +%u; }

# Whether history $1 is a fresh state's after one block on weekday $2 or $3 (taken just
# before and just after the block, should it fall on a local midnight).
one_block_on() {
  local day slots
  for day in "$2" "$3"; do
    slots=(0 0 0 0 0 0 0)
    slots[day - 1]=1
    [[ $1 == "[$(IFS=,; echo "${slots[*]}")]" ]] && return 0
  done
  return 1
}

# The "weekly_history" array of a state file.
weekly_history_of() { sed -n 's/.*"weekly_history":\(\[[0-9,]*\]\).*/\1/p' "$1" 2>/dev/null; }
