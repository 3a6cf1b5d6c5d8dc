"""`tyrn bridge`: the board live over the Foxglove WebSocket protocol, for Foxglove,
Lichtblick and PlotJuggler 4 (needs the bridge extra and a CPython build with the GIL).

Modules:
    support   whether this interpreter can run the bridge, and the one line that says why not
    live      the server and its channels: the same channels, schemas and messages as a recording
    relay     the reading loop: the board's packets onto the channels, and what happened on the events
"""
