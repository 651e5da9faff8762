// orvik-calendar: answers calendar requests, one JSON object per line on standard input,
// and announces changes of the calendar store on standard output.
#include "EventKitStore.hpp"
#include "MainScheduler.hpp"
#include "SqliteKitStore.hpp"
#include "SqliteSchema.hpp"
#include "SqliteStatement.hpp"

#include "CalendarCore/Debouncer.hpp"
#include "CalendarCore/Responses.hpp"

#include "orvik/dispatch_queue.h"
#include "orvik/line_io.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace orvik::calendar;

namespace {

// A step on the main queue that fails is reported and dropped; the helper keeps serving.
void runGuarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik-calendar: %s\n", error.what());
    }
}

// Another process (a sync, a backup, the user's own tools) may hold a write lock on the
// database for a while: start-up waits for it within a bound, and gives up at once on a
// database it cannot use for any other reason.
constexpr auto startUpLockBudget = std::chrono::seconds(30);
constexpr auto startUpRetryPause = std::chrono::milliseconds(250);

std::unique_ptr<SqliteKitStore> openStore(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + startUpLockBudget;
    for (;;) {
        try {
            return std::make_unique<SqliteKitStore>(path);
        } catch (const sqlite::Error& error) {
            if (!error.busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(startUpRetryPause);
    }
}

} // namespace

int main() {
    auto& mainQueue = orvik::DispatchQueue::main();
    // Every write happens on the main queue; the writer still puts each line out whole,
    // however long it is and however the pipe splits it.
    static orvik::LineWriter output(1);
    auto writeLine = [](const std::string& line) { output.writeLine(line); };

    // Without its database the helper has nothing true to answer, not even the permission:
    // it says which file failed and how to choose another, and ends.
    const std::string databasePath = calendarDatabasePath();
    std::unique_ptr<SqliteKitStore> kit;
    try {
        kit = openStore(databasePath);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik-calendar: cannot use the calendar database %s (set %s to use another file): %s\n",
                     databasePath.c_str(), calendarDatabaseVariable, error.what());
        return 1;
    }
    EventKitStore store(*kit, [&mainQueue](std::function<void()> step) {
        mainQueue.async([step = std::move(step)] { runGuarded(step); });
    });
    Engine engine(store);
    Debouncer changes(std::make_shared<MainScheduler>(), Debouncer::changedDelay,
                      [writeLine] { writeLine(std::string(changedLine)); });
    kit->observeChanges([&mainQueue, &changes] { mainQueue.async([&changes] { changes.signal(); }); });

    std::thread reader([&mainQueue, &engine, writeLine] {
        orvik::readLines(0, [&](std::string line) {
            mainQueue.async([&engine, writeLine, line = std::move(line)] {
                runGuarded([&] { respond(line, engine, writeLine); });
            });
        });
        mainQueue.async([] { std::exit(0); });
    });
    reader.detach();
    mainQueue.runForever();
}
