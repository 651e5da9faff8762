"""The small grammar of what a desktop assistant hears: commands, times and dates, digits and
short dictated sentences, over a vocabulary of a few hundred words.

Every sentence is written as it is spoken (numbers as words, no punctuation, lower case), so the
text is also the transcript. A sentence belongs to the held-out set by a hash of its words, so
training never sees a sentence the benchmark, the tests or the demo speak.
"""
import functools
import hashlib
import random

APPS = ("calendar mail messages notes music photos settings terminal reminders maps weather calculator "
        "contacts browser editor downloads documents finder preview news podcasts books clock camera").split()
THINGS = ("window tab file folder document page message email note picture photo song video list "
          "meeting event reminder timer alarm report letter draft link").split()
KEYS = ("enter escape tab space delete backspace return home end up down left right").split()
DIRECTIONS = "up down left right".split()
ONES = "zero one two three four five six seven eight nine".split()
TEENS = "ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
TENS = "twenty thirty forty fifty".split()
DAYS = "monday tuesday wednesday thursday friday saturday sunday".split()
MONTHS = ("january february march april may june july august september october november "
          "december").split()
ORDINALS = ("first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth thirteenth "
            "fourteenth fifteenth sixteenth seventeenth eighteenth nineteenth twentieth").split()
PEOPLE = "anna peter maria john sarah david emma michael laura thomas".split()
PLACES = "office home school station airport kitchen garden library".split()
ADJECTIVES = "new old next last previous first big small red blue green important".split()
SUBJECTS = ["i", "we", "you", "they", "the team", "my sister", "our client", "the manager"]
VERBS = ["will call", "will send", "can meet", "need to finish", "want to see", "should check", "have to move",
         "will bring", "would like to book", "forgot to read"]
OBJECTS = ["the report", "the new plan", "a short note", "the budget", "the slides", "a table",
           "the train tickets", "the contract", "the photos", "the weekly summary", "a cake", "the keys"]
ENDINGS = ["today", "tomorrow", "tonight", "this morning", "this afternoon", "this evening", "next week",
           "after lunch", "before the meeting", "later", "soon", "on friday", "on monday", "at the office",
           "at home", "by the end of the day"]
PHRASES = ["thank you very much", "see you soon", "sounds good to me", "i am running a little late",
           "please call me back", "let me know what you think", "i will be there in ten minutes",
           "can we talk later", "the meeting is moved to thursday", "happy birthday",
           "i agree with you", "that is a great idea", "please send me the file",
           "what is the weather like", "how long does it take", "where is the nearest station",
           "turn off the lights", "i am on my way", "good morning everyone", "have a nice weekend"]


def number(rng, low=0, high=59):
    """A number from low to high, spoken as words."""
    n = rng.randint(low, high)
    if n < 10:
        return ONES[n]
    if n < 20:
        return TEENS[n - 10]
    return TENS[n // 10 - 2] + ("" if n % 10 == 0 else " " + ONES[n % 10])


def clock(rng):
    hour = rng.choice(ONES[1:] + TEENS[:3])
    minute = rng.choice(["", " o clock", " fifteen", " thirty", " forty five", " " + number(rng, 10, 59)])
    return hour + minute + rng.choice(["", "", " am", " pm"])


def date(rng):
    day = rng.choice(ORDINALS + ["twenty " + o for o in ORDINALS[:9]] + ["thirtieth", "thirty first"])
    return rng.choice([
        f"{rng.choice(MONTHS)} {day}",
        f"the {day} of {rng.choice(MONTHS)}",
        f"{rng.choice(DAYS)} the {day}",
        rng.choice(DAYS),
        f"next {rng.choice(DAYS)}",
    ])


def digits(rng, low, high):
    return " ".join(rng.choice(ONES) for _ in range(rng.randint(low, high)))


def command(rng):
    app, thing, adj = rng.choice(APPS), rng.choice(THINGS), rng.choice(ADJECTIVES)
    return rng.choice([
        f"{rng.choice(['open', 'close', 'launch', 'quit', 'show', 'hide', 'switch to'])} {app}",
        f"open the {app} app",
        f"scroll {rng.choice(DIRECTIONS)}",
        f"scroll to the {rng.choice(['top', 'bottom'])}",
        f"page {rng.choice(['up', 'down'])}",
        f"press {rng.choice(KEYS)}",
        f"press command {rng.choice('a c v x z s q w n t'.split())}",
        f"go {rng.choice(['back', 'forward', 'home'])}",
        f"{rng.choice(['select all', 'copy that', 'paste', 'undo', 'redo', 'save', 'cancel', 'stop'])}",
        f"{rng.choice(['close', 'open', 'delete', 'save', 'share', 'print', 'move', 'rename'])} the {adj} {thing}",
        f"{rng.choice(['create', 'make'])} a {adj} {thing}",
        f"{rng.choice(['turn', 'volume'])} {rng.choice(['up', 'down'])}",
        f"{rng.choice(['mute', 'unmute'])} the sound",
        f"click the {rng.choice(['first', 'second', 'third', 'last'])} {rng.choice(['button', 'link', 'item'])}",
        f"search for {rng.choice(THINGS + PLACES)}",
        f"send a message to {rng.choice(PEOPLE)}",
        f"call {rng.choice(PEOPLE)}",
        f"zoom {rng.choice(['in', 'out'])}",
    ])


def when(rng):
    return rng.choice([
        f"set a timer for {number(rng, 1, 59)} {rng.choice(['minutes', 'seconds', 'hours'])}",
        f"remind me at {clock(rng)}",
        f"wake me up at {clock(rng)}",
        f"set an alarm for {clock(rng)}",
        f"schedule a meeting on {date(rng)}",
        f"schedule a meeting with {rng.choice(PEOPLE)} on {date(rng)} at {clock(rng)}",
        f"add an event on {date(rng)} at {clock(rng)}",
        f"what is on my calendar {rng.choice(['today', 'tomorrow', 'next week', 'on ' + rng.choice(DAYS)])}",
        f"move my {clock(rng)} meeting to {date(rng)}",
        "what time is it",
        f"the meeting starts at {clock(rng)}",
    ])


def numbers(rng):
    return rng.choice([
        f"call {digits(rng, 3, 7)}",
        f"the code is {digits(rng, 4, 6)}",
        f"dial {digits(rng, 3, 7)}",
        f"type {digits(rng, 2, 5)}",
        f"room {digits(rng, 2, 4)}",
        f"go to page {number(rng, 1, 59)}",
        f"it costs {number(rng, 1, 59)} dollars",
    ])


def dictation(rng):
    return rng.choice([
        f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(OBJECTS)} {rng.choice(ENDINGS)}",
        f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(OBJECTS)}",
        f"{rng.choice(PHRASES)}",
        f"hi {rng.choice(PEOPLE)} {rng.choice(PHRASES)}",
        f"meet me at the {rng.choice(PLACES)} {rng.choice(ENDINGS)}",
        f"{rng.choice(PEOPLE)} is at the {rng.choice(PLACES)}",
    ])


def sentence(rng):
    return rng.choice([command, command, when, numbers, dictation, dictation])(rng)


def held_out(text):
    """One sentence in eight is never trained on."""
    return hashlib.sha256(text.encode()).digest()[0] % 8 == 0


def sentences(seed, count, want_held_out):
    """`count` seeded sentences from the training or the held-out side of the split."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        s = sentence(rng)
        if held_out(s) == want_held_out:
            out.append(s)
    return out


def scrambled(rng, words):
    """A run of one to ten grammar words in random order. Mixed into training, these let every word be
    heard in many places and voices (a few words occur only in held-out sentences), and keep the
    model listening instead of completing the sentences it knows."""
    return " ".join(rng.choice(words) for _ in range(rng.randint(1, 10)))


def training_sentences(seed, count, scrambled_share):
    """`count` seeded training sentences, each with whether it is a scrambled word run (about
    `scrambled_share` of them are); none is a held-out sentence."""
    rng = random.Random(seed)
    words = vocabulary()
    out = []
    while len(out) < count:
        mixed = rng.random() < scrambled_share
        s = scrambled(rng, words) if mixed else sentence(rng)
        if not held_out(s):
            out.append((s, mixed))
    return out


@functools.cache
def vocabulary():
    """Every word the grammar can produce, sorted."""
    rng = random.Random(0)
    words = set()
    for _ in range(200000):
        words.update(sentence(rng).split())
    return sorted(words)


if __name__ == "__main__":
    v = vocabulary()
    print(len(v), " ".join(v))
    for s in sentences(1, 20, False):
        print(s)
