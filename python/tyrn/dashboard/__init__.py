"""`tyrn dashboard`: the board live in a web browser (needs the dashboard extra).

Modules:
    app          one run: the board thread, the hub, the web server and the commands, wired
    board        the board's client on a thread of its own
    identity     the board shown is the first one opened: another at its port is refused
    hub          gathers telemetry on the event loop and hands each page one frame per display frame
    flight_events  the flight's phase and events, found live and shared with every page
    pages        one open page's bounded queue and sender
    telemetry    what the page plots, and how each series is thinned for each plot window
    link_health  packets per second, gaps in the board's clock, silence
    sphere       the magnetometer's recent directions and their coverage
    security     the command token, and which hosts and origins are served
    server       the aiohttp application: page, assets, WebSocket, commands
    exhaustion   running out of descriptors, said in one line now and then

The page is in assets/: index.html, its style, and its scripts as ES modules that main.js
wires together (uPlot, which the uplot package ships as a classic script, loads first).
"""
