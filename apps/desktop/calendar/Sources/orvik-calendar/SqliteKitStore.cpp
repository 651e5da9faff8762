/*
 * Serves the calendar store interface from a SQLite database. Queries read plain rows from the
 * events table and expand each repeating master row into occurrences through its rule. Saves and
 * removals each edit rows inside one immediate transaction. A repeating event is one master row: a
 * changed occurrence becomes a detached row that points at its master with its original start, a
 * deleted one becomes an exclusion, and a change from one occurrence on splits the series into a
 * shortened old series and a new tail. A background thread watches the file's data version on its
 * own connection and calls the registered callback when another connection commits.
 */
#include "SqliteKitStore.hpp"

#include "Recurrence.hpp"
#include "SqliteSchema.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace orvik::calendar {
namespace {

using sqlite::Statement;

// The column order is the contract with Row::read, which reads by index, so adding or moving a
// column here means changing those indices too.
constexpr const char* eventColumns =
    "row, id, external_id, calendar_id, title, start, end, all_day, url, location, notes, organizer_is_me, "
    "availability, repeat, repeat_interval, repeat_count, repeat_until, master_row, original_start";

std::string selectEvents(const char* where) { return std::string("SELECT ") + eventColumns + " FROM events " + where; }

// Refusals of the store itself, as a calendar store words them.
constexpr const char* noCalendarRefusal = "The event has no calendar.";
constexpr const char* readOnlyRefusal = "The calendar is read-only.";
constexpr const char* datesRefusal = "The start date must be before the end date.";
constexpr const char* missingRefusal = "The event does not exist.";

// With foreign keys on, deleting a row cascades to its attendees, alarms and exclusions, and to
// every detached occurrence whose master_row points at it.
void deleteRow(sqlite::Connection& db, int64_t key) {
    Statement(db, "DELETE FROM events WHERE row = ?1").bind(1, key).run();
}

// Hides one occurrence of the series: occurrencesOf skips any generated start within half a second
// of originalStart.
void excludeOccurrence(sqlite::Connection& db, int64_t series, double originalStart) {
    Statement(db, "INSERT INTO exclusions (event_row, original_start) VALUES (?1, ?2)")
        .bind(1, series)
        .bind(2, originalStart)
        .run();
}

// Thrown inside a transaction to abort it. saveEvent and removeEvent catch it, let the transaction
// roll back and return the message as the error text.
struct Refusal {
    std::string message;
};

// Starts count as the same when they differ by under half a second, so 100.0 and 100.4 match while
// 100.0 and 100.5 do not. endSeriesBefore uses the same half second in its SQL.
bool sameInstant(double a, double b) { return std::fabs(a - b) < 0.5; }

// Seconds since the epoch with a fraction, for the opened log.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// One events row as read: the public event plus the recurrence columns the store keeps to itself.
// Masters carry repeat, and detached occurrences carry masterRow and originalStart with no repeat.
struct SqliteKitStore::Row {
    KitEvent event;
    std::optional<std::string> repeat;
    int64_t interval = 1;
    std::optional<int64_t> count;
    std::optional<double> until;
    std::optional<int64_t> masterRow;
    std::optional<double> originalStart;

    // Absent both for a plain row and for a repeat value RepeatRule::from does not know, so
    // callers treat either as not repeating.
    std::optional<RepeatRule> rule() const {
        if (!repeat) return std::nullopt;
        return RepeatRule::from(*repeat, interval, count, until);
    }

    // Reads the current row of a statement built with selectEvents. Attendees and alarms stay
    // empty until loadDetails runs.
    static Row read(const Statement& s) {
        Row r;
        auto& e = r.event;
        e.row = s.integer(0);
        e.calendarItemIdentifier = s.text(1);
        e.calendarItemExternalIdentifier = s.optionalText(2);
        e.calendarIdentifier = s.optionalText(3);
        e.title = s.optionalText(4);
        e.startDate = s.real(5);
        e.endDate = s.real(6);
        e.isAllDay = s.integer(7) != 0;
        e.url = s.optionalText(8);
        e.location = s.optionalText(9);
        e.notes = s.optionalText(10);
        // A NULL column leaves organizerIsCurrentUser unset rather than false.
        if (auto organizer = s.optionalInteger(11)) e.organizerIsCurrentUser = *organizer != 0;
        e.availability = static_cast<int>(s.integer(12));
        r.repeat = s.optionalText(13);
        r.interval = s.integer(14);
        r.count = s.optionalInteger(15);
        r.until = s.optionalReal(16);
        r.masterRow = s.optionalInteger(17);
        r.originalStart = s.optionalReal(18);
        // Masters and detached occurrences both report recurrence rules.
        e.hasRecurrenceRules = r.repeat.has_value() || r.masterRow.has_value();
        return r;
    }
};

// The poller starts last, after the schema exists and the log is attached. It captures path by
// value because it opens a connection of its own.
SqliteKitStore::SqliteKitStore(const std::string& path, std::chrono::milliseconds pollInterval) : db_(path) {
    createStoreSchema(db_);
    attachOpenedLog(db_, path);
    poller_ = std::thread([this, path, pollInterval] { pollChanges(path, pollInterval); });
}

// The flag is set under mutex_ so the poller's wait predicate cannot miss it. join then waits for
// the poller to leave its loop, and no callback runs after that.
SqliteKitStore::~SqliteKitStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    poller_.join();
}

// data_version moves whenever another connection commits, whichever process it belongs to.
void SqliteKitStore::pollChanges(std::string path, std::chrono::milliseconds interval) {
    // A second connection: data_version only moves for commits made by other connections, and db_
    // counts as one of them here.
    std::optional<sqlite::Connection> watcher;
    try {
        watcher.emplace(path);
    } catch (const sqlite::Error&) {
        // If the file cannot be opened here, the thread ends and changes are never reported.
        return;
    }
    Statement version(*watcher, "PRAGMA data_version");
    // The first successful read only sets the baseline; the callback fires only when two readings
    // differ.
    std::optional<int64_t> last;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The lock is dropped around the query so observeChanges and the destructor are not held
        // up by a busy database.
        lock.unlock();
        std::optional<int64_t> now;
        try {
            if (version.step()) now = version.integer(0);
            version.reset();
        } catch (const sqlite::Error&) {
            // A failed read leaves now empty, so it neither fires the callback nor moves the
            // baseline; reset readies the statement for the next round.
            version.reset();
        }
        lock.lock();
        // The callback runs on the poller thread with mutex_ held, so it must not call
        // observeChanges on this store.
        if (now && last && *now != *last && changed_) changed_();
        if (now) last = now;
        // Sleeps for one interval and wakes early once stopping_ is set.
        wake_.wait_for(lock, interval, [this] { return stopping_; });
    }
}

// Replaces any earlier callback. An empty function turns reporting off, because the poller checks
// it before calling.
void SqliteKitStore::observeChanges(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

// Returns 0, not determined, when the access row is missing.
int SqliteKitStore::authorizationStatus() {
    Statement s(db_, "SELECT status FROM access WHERE id = 1");
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

// Only a not-determined status changes, and it takes the stored prompt answer; any other status is
// kept. done runs on a detached thread afterwards, even when the access row is missing.
void SqliteKitStore::requestFullAccess(std::function<void()> done) {
    Statement s(db_, "SELECT status, prompt_answer FROM access WHERE id = 1");
    if (s.step() && s.integer(0) == 0) {
        auto answer = s.optionalInteger(1);
        if (!answer) return; // the prompt stays open: the user never answers
        Statement(db_, "UPDATE access SET status = ?1 WHERE id = 1").bind(1, *answer).run();
    }
    std::thread(std::move(done)).detach();
}

// Calendars come in position order, with ties broken by rowid.
std::vector<KitCalendar> SqliteKitStore::calendars() {
    Statement s(db_, "SELECT id, title, source_id, source_title, source_type, source_is_delegate, red, green, blue, "
                     "is_subscribed, type, writable FROM calendars ORDER BY position, rowid");
    std::vector<KitCalendar> out;
    while (s.step()) {
        KitCalendar c;
        c.calendarIdentifier = s.text(0);
        c.title = s.text(1);
        // A calendar has a source only when source_id is set.
        if (auto sourceId = s.optionalText(2))
            c.source = KitSource{*sourceId, s.text(3), static_cast<int>(s.integer(4)), s.integer(5) != 0};
        // A color needs all three components; a single NULL leaves srgbColor unset.
        if (!s.isNull(6) && !s.isNull(7) && !s.isNull(8)) c.srgbColor = std::array{s.real(6), s.real(7), s.real(8)};
        c.isSubscribed = s.integer(9) != 0;
        c.type = static_cast<int>(s.integer(10));
        c.allowsContentModifications = s.integer(11) != 0;
        out.push_back(std::move(c));
    }
    return out;
}

// The first default calendar in listing order, or absent when none is flagged.
std::optional<std::string> SqliteKitStore::defaultCalendarIdentifier() {
    Statement s(db_, "SELECT id FROM calendars WHERE is_default != 0 ORDER BY position, rowid LIMIT 1");
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// Reads the whole calendar list on each call.
std::optional<KitCalendar> SqliteKitStore::calendarWithIdentifier(const std::string& id) {
    for (auto& c : calendars())
        if (c.calendarIdentifier == id) return c;
    return std::nullopt;
}

// Appends rather than replaces, so it must run once per freshly read event, and e.row must be set.
// Attendees and alarms keep their stored position order.
void SqliteKitStore::loadDetails(KitEvent& e) {
    Statement people(
        db_, "SELECT name, url, is_me, status, type FROM attendees WHERE event_row = ?1 ORDER BY position, rowid");
    people.bind(1, *e.row);
    while (people.step())
        e.attendees.push_back(KitParticipant{people.optionalText(0), people.optionalText(1), people.integer(2) != 0,
                                             static_cast<int>(people.integer(3)), static_cast<int>(people.integer(4))});
    Statement alarms(db_,
                     "SELECT relative_offset, absolute_date FROM alarms WHERE event_row = ?1 ORDER BY position, rowid");
    alarms.bind(1, *e.row);
    while (alarms.step()) e.alarms.push_back(KitAlarm{alarms.optionalReal(1), alarms.real(0)});
}

// Reads one row by key with its attendees and alarms; absent when the key is gone.
std::optional<SqliteKitStore::Row> SqliteKitStore::row(int64_t key) {
    Statement s(db_, selectEvents("WHERE row = ?1").c_str());
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    auto r = Row::read(s);
    loadDetails(r.event);
    return r;
}

// Expands a master into the occurrences overlapping [from, to), dropping those hidden by an
// exclusion or replaced by a detached row.
std::vector<KitEvent> SqliteKitStore::occurrencesOf(const Row& master, double from, double to) {
    auto rule = master.rule();
    if (!rule) return {};
    std::vector<double> skipped;
    Statement s(db_,
                "SELECT original_start FROM exclusions WHERE event_row = ?1 "
                "UNION ALL SELECT original_start FROM events WHERE master_row = ?1 AND original_start IS NOT NULL");
    s.bind(1, *master.event.row);
    while (s.step()) skipped.push_back(s.real(0));

    std::vector<KitEvent> out;
    double duration = master.event.endDate - master.event.startDate;
    for (double start :
         occurrenceStarts(master.event.startDate, duration, *rule, from, to, maxOccurrencesPerQuery + skipped.size())) {
        if (std::any_of(skipped.begin(), skipped.end(), [&](double t) { return sameInstant(t, start); })) continue;
        // Caps the output at maxOccurrencesPerQuery even when fewer starts were hidden than the
        // extra asked for.
        if (out.size() == maxOccurrencesPerQuery) break;
        // Each occurrence is a copy of the master, row key, attendees and alarms included, moved
        // to its own start with the master's duration. occurrenceDate marks it as an occurrence
        // for later saves and removals.
        KitEvent occurrence = master.event;
        occurrence.startDate = start;
        occurrence.endDate = start + duration;
        occurrence.occurrenceDate = start;
        out.push_back(std::move(occurrence));
    }
    return out;
}

// Returns plain rows first, sorted by start, then the occurrences of each master in turn; the
// result is not sorted across the two parts.
std::vector<KitEvent> SqliteKitStore::eventsMatching(double start, double end,
                                                     const std::optional<std::vector<std::string>>& calendarIds) {
    std::optional<std::string> calendarList;
    // The ids go in as one JSON array that json_each expands. No list binds NULL and matches every
    // calendar, while an empty list matches none.
    if (calendarIds) calendarList = nlohmann::json(*calendarIds).dump();
    constexpr const char* inCalendars =
        " AND (?3 IS NULL OR calendar_id IN (SELECT value FROM json_each(?3))) ORDER BY start, row";

    std::vector<KitEvent> out;
    // Takes plain and detached rows. A row overlaps [start, end) when it starts before end and
    // ends after start, and a row whose end is not after its start counts when its start lies in
    // the range. With range [100, 200), a zero-length event at 100 is included but one from 90 to
    // 100 is not.
    Statement single(db_, selectEvents((std::string("WHERE repeat IS NULL AND start < ?2 AND "
                                                    "(end > ?1 OR (end <= start AND start >= ?1))") +
                                        inCalendars)
                                           .c_str())
                              .c_str());
    single.bind(1, start).bind(2, end).bind(3, calendarList);
    while (single.step()) {
        auto r = Row::read(single);
        loadDetails(r.event);
        out.push_back(std::move(r.event));
    }
    Statement series(
        db_, selectEvents(
                 (std::string("WHERE repeat IS NOT NULL AND master_row IS NULL AND start < ?2") + inCalendars).c_str())
                 .c_str());
    series.bind(1, start).bind(2, end).bind(3, calendarList);
    std::vector<Row> masters;
    while (series.step()) masters.push_back(Row::read(series));
    for (auto& master : masters) {
        loadDetails(master.event);
        for (auto& occurrence : occurrencesOf(master, start, end)) out.push_back(std::move(occurrence));
    }
    return out;
}

// master_row IS NULL skips detached occurrences, which share their master's id, so the master
// itself comes back with no occurrenceDate. The lowest row wins among equal ids.
std::optional<KitEvent> SqliteKitStore::calendarItemWithIdentifier(const std::string& id) {
    Statement s(db_, selectEvents("WHERE id = ?1 AND master_row IS NULL ORDER BY row LIMIT 1").c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    auto r = Row::read(s);
    loadDetails(r.event);
    return r.event;
}

// Turns 16 random bytes into 32 uppercase hex digits, cut 8-4-4-4-12 into UUID form.
std::string SqliteKitStore::newIdentifier() {
    Statement s(db_, "SELECT upper(hex(randomblob(16)))");
    s.step();
    auto hex = s.text(0);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Checks the calendar the event names now, so moving an event to a read-only calendar is refused.
// An id that matches no calendar is refused the same way as no id.
void SqliteKitStore::checkWritable(const KitEvent& e) {
    auto calendar = e.calendarIdentifier ? calendarWithIdentifier(*e.calendarIdentifier) : std::nullopt;
    if (!calendar) throw Refusal{noCalendarRefusal};
    if (!calendar->allowsContentModifications) throw Refusal{readOnlyRefusal};
}

// series supplies the repeat fields, and a null series writes a plain row with interval 1.
// masterRow and originalStart mark a detached occurrence. Alarms are written here, attendees are
// not.
int64_t SqliteKitStore::insertEvent(const KitEvent& e, const std::string& id, const Row* series,
                                    std::optional<int64_t> masterRow, std::optional<double> originalStart) {
    Statement s(
        db_,
        "INSERT INTO events (id, external_id, calendar_id, title, start, end, all_day, url, location, notes, "
        "organizer_is_me, availability, repeat, repeat_interval, repeat_count, repeat_until, master_row, "
        "original_start) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    s.bind(1, id).bind(2, e.calendarItemExternalIdentifier).bind(3, e.calendarIdentifier).bind(4, e.title);
    s.bind(5, e.startDate).bind(6, e.endDate).bind(7, e.isAllDay).bind(8, e.url).bind(9, e.location).bind(10, e.notes);
    if (e.organizerIsCurrentUser)
        s.bind(11, *e.organizerIsCurrentUser);
    else
        s.bindNull(11);
    s.bind(12, e.availability);
    if (series) {
        s.bind(13, series->repeat).bind(14, series->interval).bind(15, series->count).bind(16, series->until);
    } else {
        s.bindNull(13).bind(14, int64_t{1}).bindNull(15).bindNull(16);
    }
    s.bind(17, masterRow).bind(18, originalStart);
    s.run();
    // Read right after the insert on the same connection, before replaceAlarms inserts more rows.
    int64_t key = sqlite3_last_insert_rowid(db_.handle());
    replaceAlarms(key, e.alarms);
    return key;
}

// Only these columns change: url, availability, organizer and the repeat fields stay as stored,
// and attendees are untouched.
void SqliteKitStore::updateEvent(int64_t key, const KitEvent& e) {
    Statement s(db_, "UPDATE events SET title = ?2, start = ?3, end = ?4, all_day = ?5, location = ?6, notes = ?7, "
                     "calendar_id = ?8 WHERE row = ?1");
    s.bind(1, key).bind(2, e.title).bind(3, e.startDate).bind(4, e.endDate).bind(5, e.isAllDay);
    s.bind(6, e.location).bind(7, e.notes).bind(8, e.calendarIdentifier).run();
    replaceAlarms(key, e.alarms);
}

// Deletes and then reinserts so positions run 0, 1, 2 in the given order.
void SqliteKitStore::replaceAlarms(int64_t key, const std::vector<KitAlarm>& alarms) {
    Statement(db_, "DELETE FROM alarms WHERE event_row = ?1").bind(1, key).run();
    Statement insert(
        db_, "INSERT INTO alarms (event_row, position, relative_offset, absolute_date) VALUES (?1, ?2, ?3, ?4)");
    int64_t position = 0;
    for (const auto& alarm : alarms) {
        insert.bind(1, key).bind(2, position++).bind(3, alarm.relativeOffset).bind(4, alarm.absoluteDate).run();
        // reset also clears the bindings, so every parameter is bound again on the next pass.
        insert.reset();
    }
}

// Copies keep their positions, so their order matches the source row.
void SqliteKitStore::copyAttendees(int64_t from, int64_t to) {
    Statement(db_, "INSERT INTO attendees (event_row, position, name, url, is_me, status, type) "
                   "SELECT ?2, position, name, url, is_me, status, type FROM attendees WHERE event_row = ?1")
        .bind(1, from)
        .bind(2, to)
        .run();
}

// The series keeps the occurrences before `occurrence`; its own changes from there on go.
void SqliteKitStore::endSeriesBefore(const Row& master, double occurrence) {
    auto key = *master.event.row;
    auto rule = master.rule();
    // If the rule does not produce this occurrence, or it is the first one, nothing is left to
    // keep. The whole series is then deleted, along with its detached occurrences and exclusions
    // by cascade.
    auto index = rule ? occurrenceIndex(master.event.startDate, *rule, occurrence) : std::nullopt;
    if (!index || *index == 0) {
        deleteRow(db_, key);
        return;
    }
    std::optional<int64_t> count;
    // Occurrences 0 to index-1 remain, so a counted series keeps index of them: count 10 ended at
    // index 4 becomes 4.
    if (master.count) count = *index;
    // until moves to one second before the occurrence, so the rule no longer yields that start or
    // any later one.
    Statement(db_, "UPDATE events SET repeat_until = ?2, repeat_count = ?3 WHERE row = ?1")
        .bind(1, key)
        .bind(2, occurrence - 1)
        .bind(3, count)
        .run();
    // Detached occurrences and exclusions from the cut on are dropped, within the same half-second
    // tolerance as sameInstant.
    Statement(db_, "DELETE FROM events WHERE master_row = ?1 AND original_start >= ?2")
        .bind(1, key)
        .bind(2, occurrence - 0.5)
        .run();
    Statement(db_, "DELETE FROM exclusions WHERE event_row = ?1 AND original_start >= ?2")
        .bind(1, key)
        .bind(2, occurrence - 0.5)
        .run();
}

// Any span other than kitSpanThisEvent is taken as this and future occurrences.
void SqliteKitStore::saveOccurrence(KitEvent& e, const Row& master, double occurrence, int span) {
    auto masterKey = *master.event.row;
    if (span == kitSpanThisEvent) {
        // A changed occurrence becomes its own row that hides the one the rule would give.
        auto key = insertEvent(e, master.event.calendarItemIdentifier, nullptr, masterKey, occurrence);
        copyAttendees(masterKey, key);
        // e now refers to the detached row, and occurrenceDate is cleared so later saves update it
        // as a plain row.
        e.row = key;
        e.occurrenceDate.reset();
        return;
    }
    // A change from the first occurrence on edits the master in place. Its rule fields are kept,
    // so the whole series moves with the new start.
    if (sameInstant(occurrence, master.event.startDate)) {
        updateEvent(masterKey, e);
        e.occurrenceDate = e.startDate;
        return;
    }
    // From this occurrence on, a new series with the change; the old one stops before it.
    Row tail = master;
    auto rule = master.rule();
    auto index = rule ? occurrenceIndex(master.event.startDate, *rule, occurrence) : std::nullopt;
    // The tail takes what is left of a count: count 10 split at index 4 leaves 6. until is kept as
    // it was.
    if (master.count && index) tail.count = *master.count - *index;
    auto id = newIdentifier();
    auto key = insertEvent(e, id, &tail, std::nullopt, std::nullopt);
    // Attendees are copied before endSeriesBefore, which may delete the master and its attendees
    // with it.
    copyAttendees(masterKey, key);
    // Detached occurrences and exclusions after the split are dropped, not moved to the new
    // series.
    endSeriesBefore(master, occurrence);
    // The caller's event now refers to the new series under its new id.
    e.row = key;
    e.calendarItemIdentifier = id;
    e.occurrenceDate = e.startDate;
}

// The commit flag is ignored, because each call commits its own transaction.
std::optional<std::string> SqliteKitStore::saveEvent(KitEvent& event, int span, bool) {
    KitEvent saved = event; // the caller's object changes only once the change is committed
    try {
        // BEGIN IMMEDIATE takes the write lock up front, and any throw before commit lets the
        // transaction's destructor roll back.
        sqlite::Transaction transaction(db_);
        checkWritable(saved);
        // Equal dates pass; only an end before the start is refused.
        if (saved.endDate < saved.startDate) throw Refusal{datesRefusal};
        if (!saved.row) {
            saved.calendarItemIdentifier = newIdentifier();
            saved.row = insertEvent(saved, saved.calendarItemIdentifier, nullptr, std::nullopt, std::nullopt);
        } else {
            auto current = row(*saved.row);
            if (!current) throw Refusal{missingRefusal};
            // An occurrence of a master is detached, split off or applied to the master, depending
            // on span.
            if (saved.occurrenceDate && current->repeat) {
                saveOccurrence(saved, *current, *saved.occurrenceDate, span);
            } else if (current->masterRow && span == kitSpanFutureEvents) {
                auto master = row(*current->masterRow);
                deleteRow(db_, *saved.row);
                if (master) saveOccurrence(saved, *master, current->originalStart.value_or(saved.startDate), span);
            } else {
                // Plain rows, masters saved without an occurrence date, and detached rows saved on
                // their own are updated in place.
                updateEvent(*saved.row, saved);
            }
        }
        transaction.commit();
    } catch (const Refusal& refusal) {
        return refusal.message;
    } catch (const sqlite::Error& error) {
        return std::string(error.what());
    }
    event = std::move(saved);
    return std::nullopt;
}

// The commit flag is ignored, as in saveEvent. The calendar the event names is checked before the
// row is looked up.
std::optional<std::string> SqliteKitStore::removeEvent(const KitEvent& event, int span, bool) {
    try {
        sqlite::Transaction transaction(db_);
        checkWritable(event);
        auto current = event.row ? row(*event.row) : std::nullopt;
        if (!current) throw Refusal{missingRefusal};
        // For an occurrence of a master, the future span cuts the series before it; any other span
        // hides just that occurrence with one exclusion.
        if (current->repeat && event.occurrenceDate) {
            if (span == kitSpanFutureEvents) {
                endSeriesBefore(*current, *event.occurrenceDate);
            } else {
                excludeOccurrence(db_, *event.row, *event.occurrenceDate);
            }
        } else if (current->masterRow) {
            auto master = row(*current->masterRow);
            // The original start is read before the row is deleted, falling back to the event's
            // start when unset.
            double original = current->originalStart.value_or(event.startDate);
            deleteRow(db_, *event.row);
            if (master && span == kitSpanFutureEvents) {
                endSeriesBefore(*master, original);
            } else if (master) {
                // The deleted detached row no longer hides that start, so an exclusion keeps the
                // rule from bringing it back.
                excludeOccurrence(db_, *current->masterRow, original);
            }
        } else {
            // A master removed without an occurrence date goes with all its occurrences by
            // cascade.
            deleteRow(db_, *event.row);
        }
        transaction.commit();
    } catch (const Refusal& refusal) {
        return refusal.message;
    } catch (const sqlite::Error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void SqliteKitStore::reset() {
    // Objects are never cached; a transaction left open by a failure is the only state to drop.
    if (!sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Logs the URL in the attached log database; returns false when the insert fails.
bool SqliteKitStore::openURL(const std::string& url) {
    try {
        Statement(db_, "INSERT INTO log.opened (url, opened_at) VALUES (?1, ?2)").bind(1, url).bind(2, nowSeconds()).run();
        return true;
    } catch (const sqlite::Error&) {
        return false;
    }
}

// Absent when no application row has that bundle id.
std::optional<std::string> SqliteKitStore::urlForApplication(const std::string& bundleIdentifier) {
    Statement s(db_, "SELECT url FROM applications WHERE bundle_id = ?1");
    s.bind(1, bundleIdentifier);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

} // namespace orvik::calendar
