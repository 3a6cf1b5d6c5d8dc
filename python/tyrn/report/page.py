"""The report as one self-contained HTML page: its styles, scripts and data inlined, and a
policy that lets it load nothing from anywhere, so it opens the same offline, mailed or
archived. The charts are uPlot's, as the uplot package ships it."""

from __future__ import annotations

import html
import json
from importlib import resources, util
from pathlib import Path
from typing import Any

from ..extras import MissingExtra
from .summary import Summary, lookup, rows

# The page may run only what it carries; every fetch, image or font from elsewhere is refused.
POLICY = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:"
LIBRARY = ("uplot", ("static/uPlot.min.css", "static/uPlot.iife.js"))


def library_texts() -> tuple[str, str]:
    """uPlot's CSS and script, from the installed uplot package (only located, not imported).

    Raises MissingExtra when it is not there.
    """
    package, inside = LIBRARY
    found = util.find_spec(package)
    folders = list(found.submodule_search_locations or []) if found is not None else []
    for folder in folders:
        paths = [Path(folder) / name for name in inside]
        if all(path.is_file() for path in paths):
            return paths[0].read_text(encoding="utf-8"), paths[1].read_text(encoding="utf-8")
    raise MissingExtra("uplot-python", "report", "the report's page")


def _own(name: str) -> str:
    return resources.files(__package__).joinpath("static", name).read_text(encoding="utf-8")


def _inline(text: str) -> str:
    """Text safe inside a <script> or <style> element: nothing in it can close the element."""
    return text.replace("</", "<\\/")


def cell(value: Any, unit: str, decimals: int) -> str:
    if value is None:
        return "—"
    text = f"{value:,.{decimals}f}" if isinstance(value, float) else f"{value:,}"
    return f"{text} {unit}".rstrip()


def table(flights: list[Summary]) -> str:
    """One column per flight; each cell carries the value it shows, for scripts and tests."""
    if not flights:
        return ""
    heads = "".join(f"<th>Flight {flight['number']}</th>" for flight in flights)
    lines = [f"<table class='summary'><tr><th></th>{heads}</tr>"]
    for heading, path, unit, decimals in max((rows(flight) for flight in flights), key=len):
        cells = "".join(
            f"<td data-path='{path}' data-value='{html.escape(json.dumps(lookup(flight, path)))}'>"
            f"{html.escape(cell(lookup(flight, path), unit, decimals))}</td>"
            for flight in flights
        )
        lines.append(f"<tr><th>{html.escape(heading)}</th>{cells}</tr>")
    lines.append("</table>")
    return "\n".join(lines)


def page(summary: Summary, charts: dict[str, Any]) -> str:
    css, script = library_texts()
    link = summary["link"]
    name = html.escape(summary["recording"])
    data = json.dumps({"summary": summary, "charts": charts}, separators=(",", ":"), allow_nan=False)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{POLICY}">
<title>Flight report: {name}</title>
<style>{_inline(css)}</style>
<style>{_inline(_own("report.css"))}</style>
</head>
<body>
<h1>Flight report: {name}</h1>
<p class="note" id="note">{html.escape(summary["note"].capitalize())}. {link["packets"]:,} packets, one every
{link["period_seconds"] * 1000:.3g} ms; {link["gaps"]:,} gaps in the link, the longest
{link["longest_gap_seconds"]:.3f} s; {link["missing_packets"]:,} packets left out.</p>
{table(summary["flights"])}
<h2>Charts</h2>
<p class="legend">Drag across a chart to zoom in, double-click to zoom out. Bands: pad (grey), boost
(red), coast (yellow), descent (blue), landed (green); dashed lines mark the events.</p>
<div id="charts"></div>
<script type="application/json" id="report-data">{_inline(data)}</script>
<script>{_inline(script)}</script>
<script>{_inline(_own("report.js"))}</script>
</body>
</html>
"""
