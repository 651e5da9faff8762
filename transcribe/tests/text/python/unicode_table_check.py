"""The committed code-point class table is what the generator makes of the Unicode database.

Skips (exit 77) where Debian's unicode-data package is not installed.
usage: unicode_table_check.py <generator> <committed table>
"""
import os
import subprocess
import sys

SOURCE = "/usr/share/unicode/UnicodeData.txt"

if not os.path.exists(SOURCE):
    print(f"{SOURCE} missing (apt-get install unicode-data); skipped")
    sys.exit(77)
generated = subprocess.run([sys.executable, sys.argv[1], SOURCE], check=True, capture_output=True, text=True).stdout
with open(sys.argv[2], encoding="utf-8") as f:
    committed = f.read()
if generated != committed:
    print(f"{sys.argv[2]} differs from the generator's output; regenerate it")
    sys.exit(1)
