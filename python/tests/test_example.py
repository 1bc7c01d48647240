import subprocess
import sys
from pathlib import Path

from conftest import STREAM

SCRIPT = Path(__file__).resolve().parents[1] / "examples" / "watch_first_line.py"


def escaped(data):
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else f"\\x{b:02x}" for b in data)


def test_example_prints_the_first_line_of_an_arriving_device(sim):
    done = subprocess.run([sys.executable, str(SCRIPT), "--seconds", "3", "--landing-port", "26741"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith(f"{STREAM}: ")]
    assert len(lines) == 1, done.stdout
    # Whatever byte the connection starts at, the line runs on to the 9 before a 10.
    assert escaped(bytes(range(11, 251)) + bytes(range(10))).endswith(lines[0][len(STREAM) + 2:])
