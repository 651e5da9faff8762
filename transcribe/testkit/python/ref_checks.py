"""What the family reference scripts share: the case list of their command line and the
comparison of a run's values with the reference's, collecting failures."""
import sys

import numpy as np

failures = []


def check(case, name, got, want, tol):
    """got: numbers from the run; want: a torch tensor. Passes when max|got - want| stays within
    tol times the larger of 1 and the reference's largest magnitude."""
    got = np.asarray(got, dtype=np.float64).ravel()
    want = want.detach().double().numpy().ravel()
    if got.shape != want.shape:
        failures.append("%s %s: %d values, expected %d" % (case, name, got.size, want.size))
        return
    err = float(np.max(np.abs(got - want)))
    scale = max(1.0, float(np.max(np.abs(want))))
    ok = err <= tol * scale
    print("%-10s %-22s max|diff| %.3g (scale %.3g)%s" % (case, name, err, scale, "" if ok else "  FAIL"))
    if not ok:
        failures.append("%s %s" % (case, name))


def cases():
    """Command-line groups separated by "--": a folder, then key=value options."""
    group = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            group.append(a)
            continue
        if group:
            yield group[0], dict(kv.split("=", 1) for kv in group[1:])
        group = []


def finish():
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
