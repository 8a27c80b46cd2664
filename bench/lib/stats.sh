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
