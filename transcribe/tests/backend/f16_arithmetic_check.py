"""F16 kernels built for a processor with AVX512-FP16 must still accumulate in F32.

Whether or not this machine's processor has the extension, the kernels are compiled for one that
has: each source with the exact command the build uses for it (compile_commands.json), its
-march replaced by the one given (added after the compiler when it has none) and followed by
--flags. Options the build puts after its -march (an -mno-... of its own) thus still come after
the target's, as they do when -march=native finds that processor.

--compiler puts another C++ compiler in the command's place. AVX10.1-512 (Granite Rapids) holds
AVX512-FP16 as a part that -mno-avx512fp16 cannot take out: the FP16 instructions and
__AVX512FP16__ stay. GCC 12 knows no AVX10, so a kernel kept in F32 by that flag alone passes
under it and fails only under a compiler that knows AVX10.

The objects must hold no AVX512-FP16 arithmetic (vfmadd231ph, vaddph, vmulsh ...); conversions
between F16 and F32 are how an F32-accumulating kernel reads its halves, and are allowed. They
must hold AVX-512 code, and every --require-macro must be defined when the same command
preprocesses the source (-dM -E), or the target did not reach the compiler and the check proves
nothing.

  f16_arithmetic_check.py --commands build/compile_commands.json --work DIR --objdump objdump
                          [--launcher ccache] --march sapphirerapids SOURCE...
  f16_arithmetic_check.py ... --compiler clang++-19 --march sapphirerapids --flags=-mavx10.1-512
                          --require-macro __AVX10_1_512__ --require-macro __AVX512FP16__ SOURCE...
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


def retarget(args, compiler, march, flags):
    """The build's command without its output, for another processor (and compiler)."""
    target = ["-march=" + march] + flags
    out = [compiler or args[0]]
    placed = False
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in OUTPUT_OPTIONS:
            skip = True
        elif a in DEPENDENCY_FLAGS:
            pass
        elif a.startswith("-march=") or a.startswith("-mtune="):
            if not placed and a.startswith("-march="):
                out += target
                placed = True
        else:
            out.append(a)
    if not placed:
        out[1:1] = target
    # The build's warnings are its own business (and another compiler's more so); only the code
    # matters here.
    return out + ["-w"]


def defined_macros(cmd, cwd):
    """The macros `cmd` (a compile command without -o) defines for its source, or None."""
    pre = [a for a in cmd if a != "-c"] + ["-dM", "-E"]
    done = subprocess.run(pre, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return {line.split()[1] for line in done.stdout.splitlines() if line.startswith("#define ")}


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
    ap.add_argument("--compiler", default="", help="in place of the build's C++ compiler")
    ap.add_argument("--flags", default="", help="after the -march, before the build's own options")
    ap.add_argument("--require-macro", action="append", default=[],
                    help="must be defined under the command, or the setting did not take effect")
    ap.add_argument("sources", nargs="+")
    opt = ap.parse_args()

    with open(opt.commands) as f:
        entries = json.load(f)
    os.makedirs(opt.work, exist_ok=True)
    launcher = shlex.split(opt.launcher)
    flags = shlex.split(opt.flags)
    setting = " ".join(["-march=" + opt.march] + flags)
    failures = 0
    any_zmm = False
    for source in opt.sources:
        entry = command_for(entries, source)
        if entry is None:
            print(f"FAIL {source}: not in {opt.commands} (is it still built?)")
            failures += 1
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        if opt.compiler and source.endswith(".c"):
            print(f"FAIL {source}: a C source, and --compiler replaces the C++ compiler")
            failures += 1
            continue
        base = retarget(args, opt.compiler, opt.march, flags)
        if opt.require_macro:
            macros = defined_macros(base, entry["directory"])
            if macros is None:
                print(f"FAIL {source}: did not preprocess for {setting}\n  {shlex.join(base)}")
                failures += 1
                continue
            missing = [m for m in opt.require_macro if m not in macros]
            if missing:
                print(f"FAIL {source}: {' '.join(missing)} not defined for {setting}: the setting "
                      f"did not take effect\n  {shlex.join(base)}")
                failures += 1
                continue
        obj = os.path.join(opt.work, os.path.basename(source) + ".o")
        cmd = launcher + base + ["-o", obj]
        done = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"FAIL {source}: did not compile for {setting}\n  {shlex.join(cmd)}\n{done.stderr}")
            failures += 1
            continue
        found, uses_zmm = fp16_arithmetic(opt.objdump, obj)
        any_zmm = any_zmm or uses_zmm
        if found:
            failures += 1
            total = sum(sum(ops.values()) for ops in found.values())
            print(f"FAIL {source}: {total} FP16 arithmetic instruction(s) for {setting}\n  {shlex.join(cmd)}")
            for function, ops in sorted(found.items()):
                print(f"  {function}: " + ", ".join(f"{op} x{n}" for op, n in sorted(ops.items())))
        else:
            print(f"ok   {source}" + (f" ({' '.join(opt.require_macro)} defined)" if opt.require_macro else ""))
    if not any_zmm:
        print(f"FAIL no object holds AVX-512 code: {setting} did not take effect")
        failures += 1
    print(f"{len(opt.sources)} sources compiled for {setting}; {failures} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
