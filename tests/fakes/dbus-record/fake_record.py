"""What the D-Bus fakes share: their JSON record file and plain values of D-Bus data."""

import json
import os

from gi.repository import GLib


def save(record, path):
    """Writes the record whole, so that a reader never sees half of it."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump(record, out, ensure_ascii=False, indent=1)
    os.replace(tmp, path)


def plain(value):
    """The value with every GLib variant unpacked, as JSON can hold it."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value
