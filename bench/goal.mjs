// A bench's verdict: the figure, its goal beside it, and whether it is met,
// in the same one-line form as the C++ benches' goal.h and goal.py.

// aim is "<=" or ">="; prints the line and answers whether it is met.
export function goal(what, figure, aim, limit, unit = "") {
  const met = aim === "<=" ? figure <= limit : figure >= limit;
  const space = unit ? " " : "";
  console.log(`${what}: ${figure.toFixed(3)}${space}${unit} (goal ${aim === "<=" ? "≤" : "≥"} ${limit}${space}${unit}): ${met ? "met" : "not met"}`);
  return met;
}
