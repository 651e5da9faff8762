/*
 * Checks how helperEvent and helperDetail turn a store event into the helper records, plus
 * noteLinks, hexColor and ownership. The cases pin down the limits: which texts are dropped and
 * which are clipped, how attendees decide invitation and status, and how lists are capped while
 * counts stay whole.
 */
#include "CalendarCore/Mapping.hpp"
#include "CalendarCore/NoteLinks.hpp"

#include "ScriptedStore.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;
using namespace orvik::calendar::testing;

TEST(Mapping, OptionalTextsAreDroppedWhenBlankOrTooLong) {
    auto e = event("e", "2026-01-01T10:00:00Z");
    // Whitespace-only values, newlines included, are dropped, as is a url over 2000 characters.
    e.uid = " \n ";
    e.url = std::string(2001, 'u');
    e.location = "\n";
    auto h = helperEvent(e);
    EXPECT_FALSE(h.uid);
    EXPECT_FALSE(h.url);
    EXPECT_FALSE(h.location);

    // A uid over 500 characters is dropped, but exactly 500 is kept; location is clipped rather
    // than dropped, losing the emoji that would pass 2000 and keeping 2000 l's.
    e.uid = std::string(501, 'u');
    e.location = std::string(2499, 'l') + "\xF0\x9F\x98\x80";
    e.url = "https://x.test/";
    h = helperEvent(e);
    EXPECT_FALSE(h.uid);
    EXPECT_EQ(h.location, std::string(2000, 'l'));
    EXPECT_EQ(h.url, "https://x.test/");
    e.uid = std::string(500, 'u');
    EXPECT_EQ(helperEvent(e).uid, std::string(500, 'u'));
}

TEST(Mapping, AttendeesDecideInvitationAndMyStatus) {
    auto e = event("e", "2026-01-01T10:00:00Z");
    auto h = helperEvent(e);
    EXPECT_EQ(h.attendeeCount, 0);
    EXPECT_FALSE(h.othersInvited);
    EXPECT_EQ(h.myStatus, MyStatus::none);

    e.attendees = {StoreParticipant{"Me", std::nullopt, true, MyStatus::tentative, false}};
    h = helperEvent(e);
    EXPECT_FALSE(h.othersInvited);
    EXPECT_EQ(h.myStatus, MyStatus::tentative);

    // An attendee who is not me sets othersInvited, while myStatus still comes from the me entry;
    // name and email are clipped to 300.
    e.attendees.insert(e.attendees.begin(),
                       StoreParticipant{std::string(301, 'n'), std::string(301, 'm'), false, MyStatus::accepted, true});
    auto d = helperDetail(e);
    EXPECT_TRUE(d.event.othersInvited);
    EXPECT_EQ(d.event.myStatus, MyStatus::tentative);
    EXPECT_EQ(d.attendees[0],
              (HelperAttendee{std::string(300, 'n'), std::string(300, 'm'), false, MyStatus::accepted, true}));
    EXPECT_FALSE(d.attendees[1].email);
}

TEST(Mapping, DetailCapsListsAndAlwaysHasNotes) {
    auto e = event("e", "2026-01-01T10:00:00Z");
    auto d = helperDetail(e);
    EXPECT_EQ(d.notes, "");
    EXPECT_FALSE(d.event.hasNotes);
    EXPECT_TRUE(d.event.noteLinks.empty());
    // 25 alarms keep the first 20, 501 attendees list 500 but count 501, and 20001 characters of
    // notes clip to 20000.
    for (int i = 0; i < 25; ++i) e.alarms.push_back(i);
    e.attendees.assign(501, StoreParticipant{"p", std::nullopt, false, MyStatus::pending, false});
    e.notes = std::string(20001, 'n');
    d = helperDetail(e);
    EXPECT_EQ(d.alarms.size(), 20u);
    EXPECT_EQ(d.alarms.back(), 19);
    EXPECT_EQ(d.attendees.size(), 500u);
    EXPECT_EQ(d.event.attendeeCount, 501);
    EXPECT_EQ(d.notes.size(), 20000u);
    EXPECT_TRUE(d.event.hasNotes);
}

TEST(NoteLinks, KeepsDistinctHttpsLinksWithAHost) {
    // Only https links with a host survive, with the scheme matched in any case. A trailing period
    // or comma is not part of the link, the repeat in parentheses is dropped, and http, mailto,
    // ftp and the hostless link are ignored.
    EXPECT_EQ(noteLinks("Join: https://meet.example.com/abc?x=1. Or http://plain.example.com, mailto:a@b.c, "
                        "ftp://files.example.com and again (https://meet.example.com/abc?x=1) https:///nohost "
                        "HTTPS://Upper.example.com/path"),
              (std::vector<std::string>{"https://meet.example.com/abc?x=1", "HTTPS://Upper.example.com/path"}));
    std::string many;
    for (int i = 0; i < 25; ++i) many += "https://host" + std::to_string(i) + ".example.com/\n";
    auto links = noteLinks(many);
    // At most 20 links are kept, in order of appearance.
    ASSERT_EQ(links.size(), 20u);
    EXPECT_EQ(links.back(), "https://host19.example.com/");
    // That link is 2002 characters long and is refused outright rather than clipped.
    EXPECT_TRUE(noteLinks("https://a.example.com/" + std::string(1980, 'p')).empty());
    EXPECT_TRUE(noteLinks("").empty());
    // Parentheses that balance inside the link stay, while the closing ones and the brackets
    // around it are trimmed.
    EXPECT_EQ(noteLinks("(see https://wiki.example.com/Foo_(bar)).\n[https://b.example.com/x]]"),
              (std::vector<std::string>{"https://wiki.example.com/Foo_(bar)", "https://b.example.com/x"}));
}

TEST(Mapping, HexColorRoundsAndClamps) {
    // Channels are clamped to 0..1, scaled by 255 and rounded: 0.5 gives 127.5, written 80; 0.002
    // gives 0.51, written 01; NaN gives 00.
    EXPECT_EQ(hexColor(1, 0.5, 0), "#FF8000");
    EXPECT_EQ(hexColor(1.2, -0.1, 0.002), "#FF0001");
    EXPECT_EQ(hexColor(std::nan(""), 0, 0), "#000000");
}

TEST(Mapping, Ownership) {
    auto c = calendar("c");
    struct Case {
        SourceKind kind;
        bool delegate, subscribed, writable, isDefault;
        Ownership expected;
    };
    // Delegate sources, subscribed or read-only calendars, and birthday or subscribed sources are
    // shared. A plain writable local calendar is mine, an exchange one only when it is the
    // default, and other kinds stay unknown.
    for (const auto& k : std::vector<Case>{
             {SourceKind::local, true, false, true, false, Ownership::shared},
             {SourceKind::local, false, false, false, false, Ownership::shared},
             {SourceKind::local, false, true, true, false, Ownership::shared},
             {SourceKind::birthdays, false, false, true, true, Ownership::shared},
             {SourceKind::subscribed, false, false, true, true, Ownership::shared},
             {SourceKind::local, false, false, true, false, Ownership::mine},
             {SourceKind::exchange, false, false, true, false, Ownership::unknown},
             {SourceKind::exchange, false, false, true, true, Ownership::mine},
             {SourceKind::other, false, false, true, false, Ownership::unknown},
         }) {
        c.sourceKind = k.kind;
        c.sourceIsDelegate = k.delegate;
        c.subscribed = k.subscribed;
        c.writable = k.writable;
        c.isDefault = k.isDefault;
        EXPECT_EQ(ownership(c), k.expected) << rawValue(k.kind);
    }
}
