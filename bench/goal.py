"""A bench's verdict: the figure, its goal beside it, and whether it is met,
in the same one-line form as the C++ benches' goal.h."""


def goal(what, figure, aim, limit, unit=""):
    """aim is "<=" or ">="; prints the line and answers whether it is met."""
    met = figure <= limit if aim == "<=" else figure >= limit
    space = " " if unit else ""
    sign = "≤" if aim == "<=" else "≥"
    print(f"{what}: {figure:.3f}{space}{unit} (goal {sign} {limit:g}{space}{unit}): {'met' if met else 'not met'}", flush=True)
    return met
