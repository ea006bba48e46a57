# Self cost (Ir) per function of one callgrind dump, for scripts/bench.sh: one line
# "<Ir> <function>" each, then "<Ir> (sum)". callgrind_annotate's self view is not used because
# it charges the inclusive cost of a call still open at the dump (written as "calls=0") to the
# caller as its own, which puts every thread's entry function at the top. Here the cost line
# after a "calls=" line is the call's inclusive cost and is skipped; every other cost line is the
# current function's own. The sum then equals the dump's "totals:" line, which the script checks.

# A name or a compressed "(id) name" / "(id)" reference, as the file writes them.
function resolve(s,   p, id) {
  if (substr(s, 1, 1) != "(") return s
  p = index(s, ")")
  id = substr(s, 2, p - 2)
  if (length(s) > p) names[id] = substr(s, p + 2)
  return names[id]
}
/^fn=/ { current = resolve(substr($0, 4)); next }
/^cfn=/ { resolve(substr($0, 5)); next }
/^calls=/ { call = 1; next }
/^[0-9+*-]/ {
  if (call) { call = 0; next }
  self[current] += $2
  sum += $2
  next
}
END {
  for (f in self) printf "%d %s\n", self[f], f
  printf "%d (sum)\n", sum
}
