"""How the benchmark writes its figures."""

HEADER = ("measurement", "keldrin", "baseline", "ratio", "keldrin instr", "baseline instr", "instr ratio",
          "target", "met")


def ns(value):
    return f"{value:,.0f} ns" if value >= 100 else f"{value:.1f} ns"


def ms(value_ns):
    return f"{value_ns / 1e6:.2f} ms"


def kib(value):
    return f"{value:,} KiB"


def instr(value):
    return f"{value:,.0f}"


def ratio(value, base):
    r = value / base
    return f"{r:.2f}x" if r >= 0.1 else f"1/{1 / r:,.0f}x"


def net_ratio(value, base, loop):
    """The ratio, and the ratio of the two without the timing loop's own share."""
    return f"{ratio(value, base)}, net {ratio(value - loop, base - loop)}"


def render(rows):
    widths = [max(len(str(row[i])) for row in [HEADER, *rows]) for i in range(len(HEADER))]
    line = lambda row: "  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip()
    return "\n".join([line(HEADER), line(["-" * w for w in widths]), *map(line, rows)])
