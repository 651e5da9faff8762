"""The helper program end to end: requests over stdin, answers over stdout, against desktops
described for the stand-in, with the side effects read back from its journal."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None
VARIABLE = "ORVIK_MAC_DESKTOP"
EMOJI = "\U0001F600"  # two UTF-16 units


def ref(element_id):
    return {"ref": element_id}


def notes_desktop():
    """Notes (pid 101): two windows, a sheet, a menu bar, a scroll area; Other (pid 202)."""
    long_title = "T\u00e9" * 149 + "x" + EMOJI + "tail"  # the emoji straddles unit 300
    return {
        "trusted": True,
        "frontmost": 101,
        "session": {"kCGSSessionOnConsoleKey": True},
        "idleSeconds": 12.5,
        "apps": [
            {"pid": 101, "name": "Notes", "bundleId": "com.example.notes", "path": "/Applications/Notes.app",
             "signature": {"valid": True, "apple": False, "teamId": "TEAMNOTES1"}},
            {"pid": 202, "name": "Other", "bundleId": "com.example.other"},
        ],
        "installed": [{"bundleId": "com.example.new", "launch": {"pid": 303, "delayMs": 20}}],
        "elements": {
            "app:101": {"AXRole": "AXApplication", "AXTitle": "Notes", "AXWindows": [ref("w1"), ref("w2")],
                        "AXChildren": [ref("w1"), ref("w2"), ref("mb")], "AXMainWindow": ref("w1"),
                        "AXMenuBar": ref("mb"), "AXFocusedUIElement": ref("field")},
            "w1": {"AXRole": "AXWindow", "AXTitle": "Draft / 1",
                   "AXChildren": [ref("bar"), ref("field"), ref("pw"), ref("area"), ref("label")]},
            "bar": {"AXRole": "AXGroup", "AXTitle": "Toolbar", "AXChildren": [ref("save")]},
            "save": {"AXRole": "AXButton", "AXTitle": "Save", "AXIdentifier": "save", "actions": ["AXPress"]},
            "field": {"AXRole": "AXTextField", "AXTitle": "Name", "AXFocused": True,
                      "AXValue": "a" * 390 + "\u00e9" * 5 + EMOJI * 5, "actions": ["AXConfirm"]},
            "pw": {"AXRole": "AXTextField", "AXSubrole": "AXSecureTextField", "AXValue": "hunter2"},
            "area": {"AXRole": "AXScrollArea", "AXVerticalScrollBar": ref("vbar"), "AXChildren": [ref("text")]},
            "text": {"AXRole": "AXTextArea", "AXTitle": "Body", "AXValue": "body"},
            "vbar": {"AXRole": "AXScrollBar", "AXValue": 0.5},
            "label": {"AXRole": "AXStaticText", "AXTitle": {"bytes": "4c6162656cff"}, "AXEnabled": False},
            "w2": {"AXRole": "AXWindow", "AXTitle": long_title, "AXChildren": [ref("sheet")]},
            "sheet": {"AXRole": "AXSheet", "AXChildren": [ref("ok")]},
            "ok": {"AXRole": "AXButton", "AXTitle": "OK", "actions": ["AXPress"],
                   "actionErrors": {"AXPress": -25200}},
            "mb": {"AXRole": "AXMenuBar", "AXChildren": [ref("fileItem")]},
            "fileItem": {"AXRole": "AXMenuBarItem", "AXTitle": "File", "AXChildren": [ref("fileMenu")]},
            "fileMenu": {"AXRole": "AXMenu", "AXChildren": [ref("saveAs")]},
            "saveAs": {"AXRole": "AXMenuItem", "AXTitle": "Save As\u2026", "actions": ["AXPress"]},
            "app:202": {"AXRole": "AXApplication", "AXWindows": [ref("ow")]},
            "ow": {"AXRole": "AXWindow", "AXTitle": "Other", "AXChildren": [ref("obtn")]},
            "obtn": {"AXRole": "AXButton", "AXTitle": "Go", "actions": ["AXPress"]},
        },
    }


class Helper:
    def __init__(self, test, description, with_variable=True):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="orvik-mac-e2e-")
        self.description_path = os.path.join(self.dir, "desktop.json")
        self.journal_path = os.path.join(self.dir, "journal.jsonl")
        self.describe(description)
        env = dict(os.environ)
        env.pop(VARIABLE, None)
        if with_variable:
            env[VARIABLE] = self.description_path
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=0)
        self.pending = b""
        self.next_id = 0

    def describe(self, description):
        description = dict(description)
        description["journal"] = self.journal_path
        temporary = self.description_path + ".new"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(description, f)
        os.replace(temporary, self.description_path)

    def journal(self, call=None):
        if not os.path.exists(self.journal_path):
            return []
        with open(self.journal_path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if call is None or e["call"] == call]

    def send(self, raw):
        self.proc.stdin.write(raw if isinstance(raw, bytes) else raw.encode("utf-8"))

    def read_line(self, timeout=10):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                self.test.fail("no answer within %s s" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))

    def ask(self, op, **fields):
        self.next_id += 1
        request = {"id": "r%d" % self.next_id, "op": op}
        request.update(fields)
        self.send(json.dumps(request) + "\n")
        answer = self.read_line()
        self.test.assertEqual(answer["id"], request["id"])
        return answer

    def ok(self, op, **fields):
        answer = self.ask(op, **fields)
        self.test.assertTrue(answer["ok"], answer)
        self.test.assertEqual(list(answer), ["id", "ok", "result"])
        return answer["result"]

    def fails(self, op, code, message, **fields):
        answer = self.ask(op, **fields)
        self.test.assertEqual(answer, {"id": answer["id"], "ok": False, "code": code, "message": message})

    def close(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        return self.proc.wait(timeout=10)

    def dispose(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class EndToEnd(unittest.TestCase):
    def start(self, description=None, **kw):
        helper = Helper(self, notes_desktop() if description is None else description, **kw)
        self.addCleanup(helper.dispose)
        return helper

    @staticmethod
    def by_title(read, title):
        return next(n for n in read["nodes"] if n["title"] == title)

    def test_without_the_variable_the_desktop_is_empty_and_untrusted(self):
        h = self.start({}, with_variable=False)
        status = h.ok("status")
        self.assertEqual(status, {"trusted": False, "locked": False, "secureInput": False,
                                  "idleSeconds": 0.0, "frontmostPid": None})
        self.assertEqual(h.ok("apps"), {"apps": []})
        h.fails("read", "not_trusted", "Accessibility access is not granted", pid=1)
        self.assertEqual(h.close(), 0)

    def test_a_missing_broken_or_mistyped_description_is_said_once_on_stderr(self):
        folder = tempfile.mkdtemp(prefix="orvik-mac-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        good = os.path.join(folder, "good.json")
        broken = os.path.join(folder, "broken.json")
        mistyped = os.path.join(folder, "mistyped.json")
        with open(good, "w") as f:
            json.dump({"trusted": True, "idleSeconds": "inf", "apps": [{"pid": 7, "name": {"bytes": "41"}}]}, f)
        with open(broken, "w") as f:
            f.write("[1, 2")
        with open(mistyped, "w") as f:
            json.dump({"trusted": "yes", "frontmost": 1.5, "apps": [{"pid": "101", "signature": {"valid": 1}}, 3],
                       "installed": [{"launch": {"pid": None, "delayMs": "5"}}], "elements": {"w1": []}}, f)
        empty = "empty and not trusted"
        cases = [
            (None, ["ORVIK_MAC_DESKTOP is not set", empty]),
            (os.path.join(folder, "absent.json"), ["absent.json, which cannot be read", empty]),
            (broken, ["broken.json, which does not hold a JSON object", empty]),
            (mistyped, ["mistyped.json, whose members of the wrong type count as absent: trusted (a boolean), "
                        "frontmost (an integer), apps[0].pid (an integer), apps[0].signature.valid (a boolean), "
                        "apps[1] (an object), installed[0].launch.delayMs (an integer), elements.w1 (an object)"]),
            (good, None),
        ]
        for path, said in cases:
            with self.subTest(path=path):
                env = {k: v for k, v in os.environ.items() if k != VARIABLE}
                if path is not None:
                    env[VARIABLE] = path
                lines = "".join('{"id":"%d","op":"status"}\n' % i for i in range(3))
                done = subprocess.run([BINARY], input=lines.encode(), capture_output=True, env=env, timeout=30)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(len(done.stdout.splitlines()), 3)
                err = done.stderr.decode().splitlines()
                if said is None:
                    self.assertEqual(err, [])
                else:
                    self.assertEqual(len(err), 1, err)
                    for part in said:
                        self.assertIn(part, err[0])

    def test_without_trust_only_session_requests_run(self):
        desktop = notes_desktop()
        desktop["trusted"] = False
        h = self.start(desktop)
        self.assertFalse(h.ok("status")["trusted"])
        self.assertEqual(h.ok("prompt"), {"trusted": False})
        self.assertEqual(len(h.journal("prompt")), 1)
        apps = h.ok("apps")["apps"]
        self.assertEqual([a["windows"] for a in apps], [[], []])
        self.assertEqual(h.ok("open", bundleId="com.example.notes"), {"pid": 101})
        expect = {"role": "AXButton"}
        for op, fields in [("read", {"pid": 4242}), ("target", {"pid": 4242, "ref": "ax_1", "refind": True}),
                           ("focused", {"pid": 101}), ("menu", {"pid": 101, "path": ["File"]}),
                           ("press", {"pid": 101, "ref": "ax_1", "expect": expect}),
                           ("key", {"pid": 101, "ref": "ax_1", "key": "enter", "expect": expect}),
                           ("scroll", {"pid": 101, "direction": "up"})]:
            h.fails(op, "not_trusted", "Accessibility access is not granted", **fields)

    def test_status_apps_and_open(self):
        h = self.start()
        self.assertEqual(h.ok("status"), {"trusted": True, "locked": False, "secureInput": False,
                                          "idleSeconds": 12.5, "frontmostPid": 101})
        apps = h.ok("apps")["apps"]
        self.assertEqual(apps[0], {
            "pid": 101, "name": "Notes", "bundleId": "com.example.notes", "path": "/Applications/Notes.app",
            "frontmost": True, "signature": {"valid": True, "apple": False, "teamId": "TEAMNOTES1"},
            "windows": [{"index": 0, "title": "Draft / 1"}, {"index": 1, "title": apps[0]["windows"][1]["title"]}]})
        self.assertEqual(apps[1]["signature"], {"valid": False, "apple": False, "teamId": None})
        h.fails("open", "not_found", "no app with bundle id com.example.none", bundleId="com.example.none")
        self.assertEqual(h.ok("open", bundleId="com.example.new"), {"pid": 303})
        self.assertEqual(h.journal("open")[0]["activates"], False)
        h.fails("read", "no_window", "the app has no window", pid=303)  # launched, so running

    def test_refused_requests(self):
        h = self.start()
        cases = [
            ({"op": "Status"}, "unknown op"),
            ({"op": "read"}, "missing pid"),
            ({"op": "read", "pid": 0}, "invalid pid"),
            ({"op": "read", "pid": 4294967397}, "invalid pid"),
            ({"op": "read", "pid": 101, "window": -1}, "invalid window"),
            ({"op": "read", "pid": 101, "ref": "ax_01"}, "invalid ref"),
            ({"op": "read", "pid": 101, "scope": "dialog"}, "invalid scope"),
            ({"op": "status", "pid": "101"}, "malformed request"),
            ({"op": "target", "pid": 101, "ref": "ax_1"}, "missing refind"),
            ({"op": "menu", "pid": 101, "path": []}, "invalid path"),
            ({"op": "press", "pid": 101, "ref": "ax_1"}, "missing expect"),
            ({"op": "key", "pid": 101, "ref": "ax_1", "key": "Return", "expect": {"role": "x"}}, "invalid key"),
            ({"op": "scroll", "pid": 101}, "missing direction"),
            ({"op": "open", "bundleId": ""}, "invalid bundleId"),
        ]
        for fields, message in cases:
            h.fails(fields.pop("op"), "invalid", message, **fields)

    def test_lines(self):
        h = self.start()
        long_id = "\u00e9" * 50000
        # Ignored lines and blank lines produce nothing; the rest come back in order, whole.
        h.send('not json\n{"op":"status"}\n{"id":7,"op":"status"}\n \t \n\n'
               '  {"id":"a","op":"prompt"}  \r\n{"id":"","op":"apps"}\n'
               + json.dumps({"id": long_id, "op": "nope"}) + "\n")
        self.assertEqual(h.read_line(), {"id": "a", "ok": True, "result": {"trusted": True}})
        self.assertEqual(h.read_line()["id"], "")
        self.assertEqual(h.read_line(), {"id": long_id, "ok": False, "code": "invalid", "message": "unknown op"})
        # Bytes that are not UTF-8 are decoded with replacement characters, not dropped.
        h.send(b'{"id":"bad\xc3","op":"prompt","x":"\xff\xfe"}\n')
        self.assertEqual(h.read_line(), {"id": "bad\ufffd", "ok": True, "result": {"trusted": True}})
        h.send('{"id":"last","op":"status"}\n')
        h.proc.stdin.close()
        self.assertEqual(h.read_line()["id"], "last")
        self.assertIsNone(h.read_line())
        self.assertEqual(h.proc.wait(timeout=10), 0)

    def test_read_window_nodes_and_clipping(self):
        h = self.start()
        read = h.ok("read", pid=101)
        self.assertEqual(read["window"], {"index": 0, "title": "Draft / 1"})
        self.assertEqual((read["scope"], read["rootRef"], read["truncated"]), ("window", "ax_1", False))
        self.assertEqual([n["ref"] for n in read["nodes"]], ["ax_%d" % i for i in range(1, 9)])
        self.assertEqual([n["depth"] for n in read["nodes"]], [0, 1, 2, 1, 1, 1, 2, 1])
        field = self.by_title(read, "Name")
        self.assertEqual(list(field), ["role", "subrole", "title", "description", "identifier", "ref", "depth",
                                       "value", "enabled", "focused", "secure", "actions"])
        self.assertEqual(field["value"], "a" * 390 + "\u00e9" * 5 + EMOJI * 2)  # 399 units: no half emoji
        self.assertTrue(field["focused"])
        password = next(n for n in read["nodes"] if n["subrole"] == "AXSecureTextField")
        self.assertEqual((password["secure"], password["value"]), (True, None))
        label = self.by_title(read, "Label\ufffd")  # not UTF-8 on the platform side, repaired
        self.assertFalse(label["enabled"])
        self.assertEqual(h.ok("read", pid=101), read)  # same references the second time

        window2 = h.ok("read", pid=101, window=1, scope="window")
        title = window2["window"]["title"]
        self.assertEqual(title, "T\u00e9" * 149 + "x")
        self.assertEqual(window2["nodes"][0]["title"], title)

    def test_read_scopes_and_failures(self):
        h = self.start()
        sheet = h.ok("read", pid=101, window=1)
        self.assertEqual((sheet["scope"], sheet["nodes"][0]["role"]), ("sheet", "AXSheet"))
        menu = h.ok("read", pid=101, window=9, scope="menu")
        self.assertEqual((menu["scope"], menu["window"]), ("menu", {"index": 0, "title": "Draft / 1"}))
        self.assertEqual(menu["nodes"][-1]["title"], "Save As\u2026")
        toolbar = self.by_title(h.ok("read", pid=101), "Toolbar")
        sub = h.ok("read", pid=101, ref=toolbar["ref"], scope="menu")
        self.assertEqual((sub["scope"], sub["rootRef"], len(sub["nodes"])), ("ref", toolbar["ref"], 2))
        h.fails("read", "no_window", "no window 5", pid=101, window=5)
        h.fails("read", "no_app", "no running app with pid 4242", pid=4242)
        h.fails("read", "gone", "ax_999 is not known", pid=101, ref="ax_999")
        h.fails("read", "invalid", toolbar["ref"] + " belongs to another app", pid=202, ref=toolbar["ref"])
        desktop = notes_desktop()
        del desktop["elements"]["app:101"]["AXMenuBar"]
        h.describe(desktop)
        h.fails("read", "not_found", "the app has no menu bar", pid=101, scope="menu")

    def test_tree_limits(self):
        desktop = notes_desktop()
        elements = desktop["elements"]
        elements["w1"]["AXChildren"] = [ref("d1"), ref("wide")]
        for depth in range(1, 33):
            elements["d%d" % depth] = {"AXRole": "AXGroup", "AXChildren": [ref("d%d" % (depth + 1))] if depth < 32 else []}
        elements["wide"] = {"AXRole": "AXList", "AXChildren": [ref("c%d" % i) for i in range(6000)]}
        for i in range(6000):
            elements["c%d" % i] = {"AXRole": "AXCell", "AXTitle": "cell \u00e9 %d" % i}
        h = self.start(desktop)
        read = h.ok("read", pid=101)
        self.assertTrue(read["truncated"])
        self.assertEqual(len(read["nodes"]), 5000)
        self.assertEqual(max(n["depth"] for n in read["nodes"]), 30)
        self.assertEqual(read["nodes"][-1]["ref"], "ax_5000")
        deep = h.ok("read", pid=101, ref=read["nodes"][1]["ref"])  # d1: 32 levels below it
        self.assertEqual((len(deep["nodes"]), deep["truncated"]), (31, True))

    def test_press_and_key(self):
        h = self.start()
        read = h.ok("read", pid=101)
        save, field, label = (self.by_title(read, t) for t in ("Save", "Name", "Label\ufffd"))
        save_id = {"role": "AXButton", "title": "Save", "identifier": "save"}
        self.assertEqual(h.ok("press", pid=101, ref=save["ref"], expect=save_id), {"done": True})
        self.assertEqual(h.journal("perform"), [{"call": "perform", "element": "save", "action": "AXPress"}])
        h.fails("press", "changed", save["ref"] + " no longer matches the expected element",
                pid=101, ref=save["ref"], expect={"role": "AXButton", "title": "Save", "identifier": "save",
                                                  "description": "stores"})
        h.fails("press", "not_pressable", label["ref"] + " offers no press action",
                pid=101, ref=label["ref"], expect={"role": "AXStaticText", "title": "Label\ufffd"})
        field_id = {"role": "AXTextField", "title": "Name"}
        self.assertEqual(h.ok("press", pid=101, ref=field["ref"], expect=field_id), {"done": True})
        self.assertEqual(h.journal("perform")[-1]["action"], "AXConfirm")
        self.assertEqual(h.ok("key", pid=101, ref=field["ref"], key="return", expect=field_id), {"done": True})
        self.assertEqual(h.ok("key", pid=101, ref=save["ref"], key="enter", expect=save_id), {"done": True})
        self.assertEqual([(k["keyCode"], k["keyDown"], k["pid"]) for k in h.journal("postKey")],
                         [(36, True, 101), (36, False, 101), (76, True, 101), (76, False, 101)])
        h.fails("key", "not_pressable", field["ref"] + " offers no press action",
                pid=101, ref=field["ref"], key="space", expect=field_id)
        ok = h.ok("read", pid=101, window=1)["nodes"][1]
        h.fails("press", "ax_failed", "AXPress failed (AX error -25200)",
                pid=101, ref=ok["ref"], expect={"role": "AXButton", "title": "OK"})

    def test_references_live_gone_and_refound(self):
        h = self.start()
        read = h.ok("read", pid=101)
        save = self.by_title(read, "Save")
        save_id = {"role": "AXButton", "title": "Save", "identifier": "save"}
        other = h.ok("read", pid=202)["nodes"][1]
        h.fails("press", "invalid", other["ref"] + " belongs to another app", pid=101, ref=other["ref"], expect=save_id)
        h.fails("press", "gone", "ax_500 is not known", pid=101, ref="ax_500", expect=save_id)
        h.fails("target", "gone", "ax_500 is not known", pid=101, ref="ax_500", refind=True)
        h.fails("target", "invalid", save["ref"] + " belongs to another app", pid=202, ref=save["ref"], refind=True)

        alive = h.ok("target", pid=101, ref=save["ref"], refind=False)
        self.assertEqual(alive, {"ref": save["ref"], "state": "alive", "pid": 101,
                                 "window": {"index": 0, "title": "Draft / 1"},
                                 "identity": {"role": "AXButton", "subrole": None, "title": "Save",
                                              "description": None, "identifier": "save"},
                                 "ancestors": ["Toolbar", "Draft / 1", "Notes"], "actions": ["AXPress"],
                                 "secure": False})

        # The app rebuilds its toolbar: the old button is destroyed, an equal one replaces it.
        desktop = notes_desktop()
        desktop["elements"]["save"]["gone"] = True
        desktop["elements"]["bar"]["AXChildren"] = [ref("save2")]
        desktop["elements"]["save2"] = dict(desktop["elements"]["save"], gone=False)
        h.describe(desktop)
        h.fails("press", "gone", save["ref"] + " is gone", pid=101, ref=save["ref"], expect=save_id)
        gone = h.ok("target", pid=101, ref=save["ref"], refind=False)
        self.assertEqual((gone["state"], gone["actions"], gone["window"]["index"]), ("gone", [], 0))
        refound = h.ok("target", pid=101, ref=save["ref"], refind=True)
        self.assertEqual((refound["state"], refound["ref"]), ("refound", save["ref"]))
        h.ok("press", pid=101, ref=save["ref"], expect=save_id)
        self.assertEqual(h.journal("perform")[-1]["element"], "save2")
        self.assertEqual(self.by_title(h.ok("read", pid=101), "Save")["ref"], save["ref"])

        # The window closes: the reference is gone, with no window.
        desktop["elements"]["app:101"]["AXWindows"] = [ref("w2")]
        h.describe(desktop)
        closed = h.ok("target", pid=101, ref=save["ref"], refind=True)
        self.assertEqual((closed["state"], closed["window"]), ("gone", None))

    def test_focused_and_menu(self):
        h = self.start()
        focused = h.ok("focused", pid=101)
        self.assertEqual((focused["state"], focused["identity"]["title"], focused["actions"]),
                         ("alive", "Name", ["AXConfirm"]))
        self.assertEqual(h.ok("focused", pid=101)["ref"], focused["ref"])
        self.assertIsNone(h.ok("focused", pid=202))
        h.fails("focused", "no_app", "no running app with pid 999", pid=999)
        item = h.ok("menu", pid=101, path=[" file ", "SAVE AS\u2026"])
        self.assertEqual((item["state"], item["window"], item["identity"]["title"], item["ancestors"]),
                         ("alive", None, "Save As\u2026", ["File", "Notes"]))
        self.assertEqual(h.ok("press", pid=101, ref=item["ref"],
                              expect={"role": "AXMenuItem", "title": "Save As\u2026"}), {"done": True})
        h.fails("menu", "not_found", 'no menu item "Export"', pid=101, path=["File", "Export"])
        h.fails("menu", "no_app", "no running app with pid 999", pid=999, path=["File"])

    def test_scroll(self):
        h = self.start()
        self.assertEqual(h.ok("scroll", pid=101, direction="down"), {"done": True})
        h.ok("scroll", pid=101, direction="down")
        h.ok("scroll", pid=101, direction="down")
        self.assertEqual([round(e["value"], 9) for e in h.journal("setValue")], [0.7, 0.9, 1.0])
        body = self.by_title(h.ok("read", pid=101), "Body")
        h.ok("scroll", pid=101, ref=body["ref"], direction="up")
        self.assertEqual(h.journal("setValue")[-1]["element"], "vbar")
        h.fails("scroll", "not_found", "no horizontal scroll bar", pid=101, direction="left")
        h.fails("scroll", "gone", "ax_77 is not known", pid=101, ref="ax_77", direction="up")
        desktop = notes_desktop()
        desktop["elements"]["vbar"]["setError"] = -25205
        h.describe(desktop)
        h.fails("scroll", "ax_failed", "setting the scroll position failed (AX error -25205)", pid=101, direction="up")
        desktop["elements"]["vbar"]["AXValue"] = "half"
        h.describe(desktop)
        h.fails("scroll", "ax_failed", "the scroll bar has no value", pid=101, direction="up")
        h.fails("scroll", "not_found", "no scroll area", pid=202, direction="up")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
