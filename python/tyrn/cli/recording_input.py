"""What the commands that read a recording share: the FILE argument, reading it with one-line
errors, the note about an unfinished file, and the --fields option."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from .common import CommandError
from ..extras import MissingExtra
from ..recording.reader import RawRecording, RecordingError, read_recording
from .. import fields
from ..recording.schema import FIELDS, HOST_TIME


def add_file_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE.mcap", help="a recording made by 'tyrn record'")


def field_list(text: str) -> list[str]:
    """argparse type: comma-separated field names, short or long (as `tyrn stream` takes
    them), or the host time; their long names."""
    try:
        return fields.parse(text, extra=(HOST_TIME,))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_fields_option(parser: argparse.ArgumentParser, default: str) -> None:
    parser.add_argument(
        "--fields",
        type=field_list,
        metavar="A,B,...",
        help=f"the packet fields to use ({default}), by short name (alt, vz, ...) or attribute name "
        "as in TYRNDataPacket.__struct_fields__",
    )


def read(path: str, *, need_packets: bool) -> RawRecording:
    """The recording at `path`; a note on standard error when it was cut short.

    Raises CommandError for a file that is not a recording, and for one without packets when
    `need_packets`.
    """
    try:
        raw = read_recording(path)
    except (RecordingError, MissingExtra) as error:
        raise CommandError(str(error)) from None
    if need_packets:
        require_packets(raw)
    note_state(raw)
    return raw


def require_packets(raw: RawRecording) -> None:
    """Raises CommandError for a recording without packets."""
    if raw.packets == 0:
        state = raw.state()
        raise CommandError(f"'{raw.path}' holds no packets" + (f" ({state})" if state else ""))


def note_state(raw: RawRecording) -> None:
    """The note on standard error about a recording that was cut short or is damaged."""
    state = raw.state()
    if state is not None:
        print(f"Note: {state}.", file=sys.stderr)


def chosen_fields(fields: Sequence[str] | None) -> list[str]:
    """The packet fields named, or all of them."""
    return [name for name in fields if name in FIELDS] if fields else list(FIELDS)
