"""F16 kernels built for a processor with AVX512-FP16 must still accumulate in F32.

Whether or not this machine's processor has the extension, the kernels are compiled for one that
has: each source with the exact command the build uses for it (compile_commands.json), its
-march replaced by the one given (added after the compiler when it has none). The objects must
hold no AVX512-FP16 arithmetic (vfmadd231ph, vaddph, vmulsh ...); conversions between
F16 and F32 are how an F32-accumulating kernel reads its halves, and are allowed. They must hold
AVX-512 code, or the processor setting did not reach the compiler and the check proves nothing.

  f16_arithmetic_check.py --commands build/compile_commands.json --work DIR --objdump objdump
                          [--launcher ccache] --march sapphirerapids SOURCE...
"""
import argparse
import collections
import json
import os
import re
import shlex
import subprocess
import sys

# AVX512-FP16's packed and scalar half-precision instructions end in ph or sh; F16C's and
# AVX512-FP16's conversions and moves do no arithmetic.
FP16_OP = re.compile(r"^v[a-z0-9]+[ps]h$")
NOT_ARITHMETIC = ("vcvt", "vmov")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+([a-z][a-z0-9]*)\s*(.*)$")
# Options that name or describe the build's own output; the recompiled object goes elsewhere.
OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}
DEPENDENCY_FLAGS = {"-MD", "-MMD"}


def command_for(entries, source):
    want = os.path.realpath(source)
    for e in entries:
        if os.path.realpath(os.path.join(e["directory"], e["file"])) == want:
            return e
    return None


def retarget(args, march, obj):
    out = []
    placed = False
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in OUTPUT_OPTIONS:
            skip = True
        elif a in DEPENDENCY_FLAGS:
            pass
        elif a.startswith("-march=") or a.startswith("-mtune="):
            if not placed and a.startswith("-march="):
                out.append("-march=" + march)
                placed = True
        else:
            out.append(a)
    if not placed:
        out.insert(1, "-march=" + march)
    # The build's warnings are its own business; only the code matters here.
    return out + ["-w", "-o", obj]


def fp16_arithmetic(objdump, obj):
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", obj], check=True,
                          capture_output=True, text=True).stdout
    found = collections.defaultdict(collections.Counter)
    function = "?"
    uses_zmm = False
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        op, operands = m.groups()
        uses_zmm = uses_zmm or "%zmm" in operands
        if FP16_OP.match(op) and not op.startswith(NOT_ARITHMETIC):
            found[function][op] += 1
    return found, uses_zmm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--commands", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--launcher", default="")
    ap.add_argument("--march", required=True)
    ap.add_argument("sources", nargs="+")
    opt = ap.parse_args()

    with open(opt.commands) as f:
        entries = json.load(f)
    os.makedirs(opt.work, exist_ok=True)
    launcher = shlex.split(opt.launcher)
    failures = 0
    any_zmm = False
    for source in opt.sources:
        entry = command_for(entries, source)
        if entry is None:
            print(f"FAIL {source}: not in {opt.commands} (is it still built?)")
            failures += 1
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        obj = os.path.join(opt.work, os.path.basename(source) + ".o")
        cmd = launcher + retarget(args, opt.march, obj)
        done = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"FAIL {source}: did not compile for -march={opt.march}\n  {shlex.join(cmd)}\n{done.stderr}")
            failures += 1
            continue
        found, uses_zmm = fp16_arithmetic(opt.objdump, obj)
        any_zmm = any_zmm or uses_zmm
        if found:
            failures += 1
            print(f"FAIL {source}: FP16 arithmetic for -march={opt.march}")
            for function, ops in sorted(found.items()):
                print(f"  {function}: " + ", ".join(f"{op} x{n}" for op, n in sorted(ops.items())))
        else:
            print(f"ok   {source}")
    if not any_zmm:
        print(f"FAIL no object holds AVX-512 code: -march={opt.march} did not take effect")
        failures += 1
    print(f"{len(opt.sources)} sources compiled for -march={opt.march}; {failures} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
