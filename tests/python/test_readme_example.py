"""The mock-device tour shown in the README runs as written and prints what it says."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_tour() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("### A short tour", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match, "the README's tour section has no python block"
    return match.group(1)


def test_readme_tour_runs_and_prints_what_its_comments_say(capsys):
    exec(compile(readme_tour(), "README tour", "exec"), {"__name__": "readme_tour"})
    assert capsys.readouterr().out.splitlines() == [
        "42 1.2.3", "1", "True", "False", "[]", "1.0 23"]
