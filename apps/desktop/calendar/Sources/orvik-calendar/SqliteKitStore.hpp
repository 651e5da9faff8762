/*
 * Declares the KitStore implementation backed by a SQLite file that other processes may also
 * write. Its private helpers read rows, expand series into occurrences and edit series for the
 * public queries and saves. Public calls use db_ on the caller's thread. A poller thread started
 * by the constructor uses a connection of its own and shares only mutex_, wake_, stopping_ and
 * changed_ with those calls.
 */
#pragma once
// The calendar store on Linux: a SQLite database that other processes may write too.
#include "KitStore.hpp"
#include "SqliteStatement.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvik::calendar {

class SqliteKitStore : public KitStore {
public:
    explicit SqliteKitStore(const std::string& path,
                            std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));
    ~SqliteKitStore() override;

    int authorizationStatus() override;
    void requestFullAccess(std::function<void()> done) override;
    std::vector<KitCalendar> calendars() override;
    std::optional<std::string> defaultCalendarIdentifier() override;
    std::optional<KitCalendar> calendarWithIdentifier(const std::string& id) override;
    std::vector<KitEvent> eventsMatching(double start, double end,
                                         const std::optional<std::vector<std::string>>& calendarIds) override;
    std::optional<KitEvent> calendarItemWithIdentifier(const std::string& id) override;
    std::optional<std::string> saveEvent(KitEvent& event, int span, bool commit) override;
    std::optional<std::string> removeEvent(const KitEvent& event, int span, bool commit) override;
    void reset() override;
    void observeChanges(std::function<void()> changed) override;
    bool openURL(const std::string& url) override;
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;

private:
    struct Row;
    std::optional<Row> row(int64_t key);
    std::vector<KitEvent> occurrencesOf(const Row& master, double from, double to);
    void loadDetails(KitEvent& event);
    std::string newIdentifier();
    void checkWritable(const KitEvent& event);
    int64_t insertEvent(const KitEvent& event, const std::string& id, const Row* series,
                        std::optional<int64_t> masterRow, std::optional<double> originalStart);
    void updateEvent(int64_t key, const KitEvent& event);
    void replaceAlarms(int64_t key, const std::vector<KitAlarm>& alarms);
    void copyAttendees(int64_t from, int64_t to);
    void endSeriesBefore(const Row& master, double occurrence);
    void saveOccurrence(KitEvent& event, const Row& master, double occurrence, int span);
    void pollChanges(std::string path, std::chrono::milliseconds interval);

    // Used by every public call; the poller never touches it.
    sqlite::Connection db_;
    // Guards stopping_ and changed_ between callers' threads and the poller.
    std::mutex mutex_;
    // Wakes the poller early once the destructor sets stopping_.
    std::condition_variable wake_;
    bool stopping_ = false;
    // Called on the poller thread whenever the database's data version moves.
    std::function<void()> changed_;
    // Started in the constructor body after every other member exists, and joined by the
    // destructor.
    std::thread poller_;
};

} // namespace orvik::calendar
