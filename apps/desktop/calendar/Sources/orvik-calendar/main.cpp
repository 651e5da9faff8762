// orvik-calendar: answers calendar requests, one JSON object per line on standard input,
// and announces changes of the calendar store on standard output.
#include "EventKitStore.hpp"
#include "MainScheduler.hpp"
#include "SqliteKitStore.hpp"
#include "SqliteSchema.hpp"

#include "CalendarCore/Debouncer.hpp"
#include "CalendarCore/Responses.hpp"

#include "orvik/dispatch_queue.h"
#include "orvik/line_io.h"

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
        kit = std::make_unique<SqliteKitStore>(databasePath);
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
