"""`tyrn recover`: a recording written again with its summary and indexes, so that other
tools seek in it by time (see tyrn.recording.recover).

Without -o the file is replaced, through a temporary file renamed over it once complete,
and only when nothing of it is lost: a damaged file is left as it is until the user names
another file for what is intact.
"""

from __future__ import annotations

import argparse
import os
import sys

import tyrn_client

from .common import EXIT_OK, CommandError
from .recording_input import add_file_argument
from ..extras import MissingExtra
from ..output_files import check_output, replacing, unwritten
from ..recording.reader import CUT, RawRecording, RecordingError, read_batches
from ..recording.recover import Recovered, recover
from ..recording.writer import WriteFailed


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "recover",
        help="write a recording again with its summary and indexes",
        description="Writes every intact chunk of a recording, all its channels, into a file "
        "with the summary and indexes that a finished recording has, so that other tools "
        "seek in it by time: for the file of a recorder that was killed, or a damaged one. "
        "Without -o the file itself is replaced, only once the new one is complete and only "
        "when nothing readable is lost (a last record cut short by a power cut is unreadable anyway).",
    )
    add_file_argument(parser)
    parser.add_argument("-o", "--output", metavar="OUT.mcap", help="write here instead of replacing FILE")
    parser.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    parser.set_defaults(run=run)


def survey(path: str) -> RawRecording:
    """The state of the recording, read through without keeping its packets."""
    info = RawRecording(path)
    for _ in read_batches(path, info):
        pass
    return info


def only_cut_short(info: RawRecording) -> bool:
    """Nothing of the file is damaged but a last record that never reached the disk whole."""
    if not info.damaged:
        return True
    last = info.damaged[-1]
    return len(info.damaged) == 1 and last.end == os.path.getsize(info.path) and last.what == CUT


def run(args: argparse.Namespace) -> int:
    library = f"tyrn recover {tyrn_client.__version__}"
    target = args.output if args.output is not None else args.file
    try:
        if args.output is not None:
            check_output(args.output, inputs=[args.file], force=args.force)
        else:
            before = survey(args.file)
            if not only_cut_short(before):
                raise CommandError(
                    f"'{args.file}' is damaged ({before.damage}); give -o OUT to write what is intact to another file"
                )
            if before.complete and before.indexed:
                print(f"'{args.file}' is finished and indexed; left as it is.")
                return EXIT_OK
        with replacing(target) as out:
            recovered = recover(args.file, out, library=library)
    except (RecordingError, MissingExtra) as error:
        raise CommandError(str(error)) from None
    except WriteFailed as failed:
        raise unwritten(target, failed) from None
    except OSError as error:
        raise unwritten(target, error) from None
    print(report(recovered, target))
    if recovered.recording.damaged:  # an unfinished file is what recover is for: no note
        print(f"Note: {recovered.recording.state()}.", file=sys.stderr)
    return EXIT_OK


def report(recovered: Recovered, target: str) -> str:
    recording = recovered.recording
    others = recovered.messages - recording.packets
    line = f"Wrote {recording.packets:,} packets and {others:,} other messages to {target}, indexed."
    if recovered.left_out:
        line += f" Left out {recovered.left_out:,} messages of channels whose schema was lost."
    return line
