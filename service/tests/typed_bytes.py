"""Typed bytes and what every front end puts on the line for them: the
technician's text and the byte that follows EN in the enable frame, or None
when the text is refused and nothing is sent. The tool, kavrod over its
WebSocket and MQTT, and the panel (tests/browser) all run this one table."""

TYPED = [
    ("1", 0x31),
    ("'1'", 0x31),
    ("0x31", 0x31),
    ("0x01", 0x01),
    ("E", 0x45),
    (" ", 0x20),
    ("49", None),  # no decimal numbers: 49 would be ambiguous beside 1
    ("", None),
    ("0x100", None),
    ("'12'", None),
]

# JSON integers, for the JSON front ends only: the byte's value.
NUMBERS = [
    (1, 0x01),
    (49, 0x31),
    (256, None),
    (-1, None),
]

# The enable frame at address 0 up to its parameter byte.
ENABLE_HEAD = "02 30 30 30 33 45 4E"


def enable_tx(byte):
    """The start of the trace's TX line of an enable with this byte."""
    return f"TX: {ENABLE_HEAD} {byte:02X} 03"


def enables_received(sim_lines):
    """The parameter bytes of the enable frames a verbose kavro-sim received."""
    out = []
    for line in sim_lines:
        line = line.split("  ")[-1]  # after the line's time stamp
        if line.startswith("rx: " + ENABLE_HEAD + " "):
            out.append(int(line[len("rx: " + ENABLE_HEAD) + 1:][:2], 16))
    return out
