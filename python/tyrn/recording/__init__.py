"""Telemetry recordings: MCAP files of the board's packets, written by `tyrn record` and read
back as columns.

    from tyrn.recording import load, packets_to_columns

    recording = load("flight.mcap")        # numpy arrays, one per column
    recording["pressure_pascals"]
    recording.to_pandas()                  # or .to_arrow()
    columns = packets_to_columns(client.get_data_packets())

Modules: schema (what a recording holds), standard (the attitude and events channels in
standard schemas), writer (RecordingWriter), reader (read_recording: raw columns, standard
library only), columns (load, Recording, packets_to_columns: numpy), recover (a file written
again with its summary and indexes).
"""

from .columns import Recording, load, packets_to_columns
from .reader import Damage, RawRecording, RecordingError, read_recording
from .schema import COLUMNS, FIELDS, HOST_TIME
from .writer import RecordingWriter, WriteFailed

__all__ = [
    "COLUMNS",
    "Damage",
    "FIELDS",
    "HOST_TIME",
    "RawRecording",
    "Recording",
    "RecordingError",
    "RecordingWriter",
    "WriteFailed",
    "load",
    "packets_to_columns",
    "read_recording",
]
