#pragma once

// The desktop stand-in answers the platform calls of Platform.hpp on a system without the
// accessibility, workspace, code-signing and session services. It describes a desktop read from
// a JSON file named by the environment variable below, re-read whenever the file changes, and
// appends every side effect (actions performed, values set, keys posted, applications opened,
// trust prompts) as one JSON object per line to the journal file the description names. It never
// runs a program, opens a URL or touches the network. Without the variable the desktop is empty
// and accessibility is not trusted.
//
// Description (every member optional):
//   "journal":       path of the journal file
//   "trusted":       accessibility trust (false)
//   "secureInput":   secure event input (false)
//   "idleSeconds":   a number, or "nan", "inf", "-inf" (0)
//   "displayAsleep": (false)
//   "session":       the session dictionary, e.g. {"kCGSSessionOnConsoleKey": true}; absent: none
//   "frontmost":     process id of the frontmost application
//   "keyEventsFail": keyboard events cannot be created (false)
//   "apps":          running applications: {"pid", "name", "bundleId", "path", "policy" (0),
//                    "terminated" (false), "signature": {"valid" (true), "apple" (false), "teamId"}}
//                    (without "signature" the code of the process cannot be found)
//   "installed":     [{"bundleId", "path", "launch": {"pid", "delayMs"}}]; without "launch" the
//                    system reports no application
//   "elements":      element id -> {attribute name -> value, "actions": [...],
//                    "actionErrors": {action: code}, "setError": code, "gone": true,
//                    "timeout": true}. An application's element has the id "app:<pid>".
//                    Values: text, boolean, number, array, {"ref": id} (an element),
//                    {"point": [x, y]}, {"bytes": "hex"} (text as raw bytes), {"error": code}
//                    (reading fails with that code), null (no value). "AXParent" defaults to the
//                    element that lists the element in "AXChildren" or "AXWindows".
// Values set through the accessibility calls and launched applications last until the file
// changes. Without the variable, or while the file cannot be read as a JSON object before a
// good description was loaded, the helper says so once on standard error. A member of the wrong
// type counts as absent; each version of the file that has such members names them there once.
//
// Journal lines, one JSON object each, in the order the calls happen:
//   {"call":"perform","element","action"}          an action performed on an element
//   {"call":"setValue","element","attribute"[,"value"]}  an attribute set (numbers carry their value)
//   {"call":"postKey","pid","keyCode","keyDown"}   a keyboard event posted to a process
//   {"call":"open","url","activates"}              an application asked to open
//   {"call":"launched","url","pid"}                the stand-in's launch of it completed
//   {"call":"prompt"}                              the accessibility trust prompt shown
//   {"call":"messagingTimeout","element","seconds"} the time-out the helper sets for its calls to
//                                                   an application ("system-wide" for the system-wide
//                                                   element at start-up)

namespace orvik::mac::standin {

inline constexpr const char* desktopVariable = "ORVIK_MAC_DESKTOP";

}  // namespace orvik::mac::standin
