# Figures shared by the benches (source it): the spread of a set of samples and the machine's load, so a
# reader can tell noise from change. Samples are one number per line on standard input.

# The median: the middle sample, or the mean of the two middle ones.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "MIN MEDIAN MAX" of the samples.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan nan nan"; exit }
    printf "%s %s %s\n", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

# One line saying how busy the machine is: cores, the load averages and the share of CPU time that was idle
# over the last second. Figures taken at a load near the core count or above are noise-prone.
machine_load() {
  local cpu_before cpu_after
  read -r -a cpu_before < <(grep '^cpu ' /proc/stat)
  sleep 1
  read -r -a cpu_after < <(grep '^cpu ' /proc/stat)
  awk -v cores="$(nproc)" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
      -v before="${cpu_before[*]:1}" -v after="${cpu_after[*]:1}" 'BEGIN {
    n = split(before, b, " "); split(after, a, " ")
    for (i = 1; i <= n; i++) { total += a[i] - b[i] }
    idle = (a[4] - b[4]) + (a[5] - b[5])
    printf "machine: %d cores, load average %s, %.0f%% idle over the last second\n", cores, load, total ? 100 * idle / total : 0
  }'
}

# One figure of two sides measured in alternating rounds: each side's spread, the ratio of the two medians and
# the target it is held to. Sample files hold one number per line.
#   compare_sides UNIT BETTER TARGET OURS_NAME OURS_FILE REFERENCE_NAME REFERENCE_FILE
# BETTER is "lower" (times: the target is met when ours <= TARGET x the reference) or "higher" (rates: met when
# ours >= TARGET x the reference); TARGET "-" prints the ratio without one.
compare_sides() {
  local unit=$1 better=$2 target=$3 ours ref
  ours=$(spread <"$5")
  ref=$(spread <"$7")
  awk -v unit="$unit" -v better="$better" -v target="$target" -v ours_name="$4" -v ours="$ours" \
      -v ref_name="$6" -v ref="$ref" 'BEGIN {
    split(ours, o, " "); split(ref, r, " ")
    printf "  %-28s %10s %10s %10s\n", "", "min", "median", "max"
    printf "  %-28s %10.2f %10.2f %10.2f %s (reference)\n", ref_name ":", r[1], r[2], r[3], unit
    printf "  %-28s %10.2f %10.2f %10.2f %s\n", ours_name ":", o[1], o[2], o[3], unit
    ratio = r[2] ? o[2] / r[2] : 0
    if (target == "-") { printf "  %-28s %10.2f (%s is better)\n", "ratio of medians:", ratio, better; exit }
    met = better == "lower" ? ratio <= target : ratio >= target
    printf "  %-28s %10.2f (target %s %.2f: %s)\n", "ratio of medians:", ratio, better == "lower" ? "<=" : ">=",
           target, met ? "met" : "missed"
  }'
}
