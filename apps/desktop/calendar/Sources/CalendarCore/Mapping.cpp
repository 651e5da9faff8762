/*
 * Turns store records into the protocol records sent back to the shell, judges who owns a
 * calendar, and formats colours as hex text. helperEvent clips or drops each text by its limit and
 * derives summary fields such as note links and the user's own reply. helperDetail wraps that
 * summary and adds the clipped notes, attendees and alarms. Lengths are counted in UTF-16 units,
 * and blank tests decode UTF-8 through ICU.
 */
#include "CalendarCore/Mapping.hpp"

#include "CalendarCore/NoteLinks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvik::calendar {
namespace {

// Drops the whole text rather than clipping it: a url longer than Limits::longText becomes
// nothing, never a cut-off url.
std::optional<std::string> presentNotBlank(const std::optional<std::string>& text, long limit) {
    if (!text || isBlank(*text) || utf16Length(*text) > limit) return std::nullopt;
    return text;
}

// Clamps to 0...1 and rounds to a byte: 0.5 gives lround(127.5) = 128, 1.2 gives 255, and a NaN
// fails the comparison and gives 0.
int colorByte(double component) {
    if (!(component > 0)) return 0; // also for a component that is not a number
    return static_cast<int>(std::lround(std::min(component, 1.0) * 255.0));
}

} // namespace

// Malformed UTF-8 makes U8_NEXT yield a negative code point, so such text counts as not blank; the
// empty text is blank.
bool isBlank(std::string_view text) {
    int32_t i = 0;
    auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

bool isListable(const StoreEvent& event) {
    auto id = utf16Length(event.id);
    auto calendar = utf16Length(event.calendarId);
    return id >= 1 && id <= Limits::eventId && calendar >= 1 && calendar <= Limits::calendarId;
}

// Title and location are clipped, while uid and url are dropped when too long. Note links come
// from the full notes, not clipped ones. myStatus is the status of the first attendee marked as
// the current user, or none if there is no such attendee.
HelperEvent helperEvent(const StoreEvent& event) {
    HelperEvent out;
    out.id = event.id;
    out.uid = presentNotBlank(event.uid, Limits::eventId);
    out.start = isoString(event.start);
    out.end = isoString(event.end);
    out.allDay = event.allDay;
    out.title = clip(event.title, Limits::title);
    out.calendarId = event.calendarId;
    out.url = presentNotBlank(event.url, Limits::longText);
    if (event.location && !isBlank(*event.location)) out.location = clip(*event.location, Limits::longText);
    out.noteLinks = noteLinks(event.notes.value_or(""));
    out.hasNotes = event.notes && !isBlank(*event.notes);
    out.attendeeCount = std::min<long>(static_cast<long>(event.attendees.size()), Limits::attendeeCount);
    out.othersInvited = std::any_of(event.attendees.begin(), event.attendees.end(),
                                    [](const StoreParticipant& p) { return !p.isCurrentUser; });
    auto me = std::find_if(event.attendees.begin(), event.attendees.end(),
                           [](const StoreParticipant& p) { return p.isCurrentUser; });
    out.myStatus = me == event.attendees.end() ? MyStatus::none : me->status;
    out.availability = event.availability;
    out.recurring = event.recurring;
    return out;
}

// Notes absent from the store become an empty string. Only the first Limits::attendees attendees
// and the first Limits::alarms alarms are kept, in store order.
HelperEventDetail helperDetail(const StoreEvent& event) {
    HelperEventDetail out;
    out.event = helperEvent(event);
    out.notes = clip(event.notes.value_or(""), Limits::notes);
    auto attendees = std::min<size_t>(event.attendees.size(), static_cast<size_t>(Limits::attendees));
    for (size_t i = 0; i < attendees; ++i) {
        const auto& p = event.attendees[i];
        out.attendees.push_back(HelperAttendee{
            .name = clip(p.name, Limits::shortText),
            .email = p.email ? std::optional(clip(*p.email, Limits::shortText)) : std::nullopt,
            .isMe = p.isCurrentUser,
            .status = p.status,
            .room = p.room,
        });
    }
    out.organizerIsMe = event.organizerIsCurrentUser;
    auto alarms = std::min<size_t>(event.alarms.size(), static_cast<size_t>(Limits::alarms));
    out.alarms.assign(event.alarms.begin(), event.alarms.begin() + static_cast<long>(alarms));
    return out;
}

// The flags are checked before the source kind, so a read-only local calendar is shared. For the
// other kinds, such as exchange or caldav, only the default calendar counts as mine.
Ownership ownership(const StoreCalendar& calendar) {
    if (calendar.sourceIsDelegate || calendar.subscribed || !calendar.writable) return Ownership::shared;
    switch (calendar.sourceKind) {
    case SourceKind::subscribed:
    case SourceKind::birthdays:
        return Ownership::shared;
    case SourceKind::local:
        return Ownership::mine;
    default:
        return calendar.isDefault ? Ownership::mine : Ownership::unknown;
    }
}

// Eight bytes hold '#', six hex digits and the terminator, because colorByte keeps each part
// within 0...255: (1, 0.5, 0) gives #FF8000.
std::string hexColor(double red, double green, double blue) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", colorByte(red), colorByte(green), colorByte(blue));
    return buf;
}

} // namespace orvik::calendar
