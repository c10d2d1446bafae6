"""A bench's verdict: the figure, its goal beside it, and whether it is met,
in the same one-line form as the C++ benches' goal.h."""


def goal(what, figure, aim, limit, unit=""):
    """aim is "<=" or ">="; prints the line and answers whether it is met.
    A figure of None (the run measured nothing) is not met."""
    space = " " if unit else ""
    sign = "≤" if aim == "<=" else "≥"
    if figure is None:
        print(f"{what}: no figure (goal {sign} {limit:g}{space}{unit}): not met", flush=True)
        return False
    met = figure <= limit if aim == "<=" else figure >= limit
    print(f"{what}: {figure:.3f}{space}{unit} (goal {sign} {limit:g}{space}{unit}): {'met' if met else 'not met'}", flush=True)
    return met
