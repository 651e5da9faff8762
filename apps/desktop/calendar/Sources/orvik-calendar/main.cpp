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
#include <thread>

using namespace orvik::calendar;

int main() {
    auto& mainQueue = orvik::DispatchQueue::main();
    // Every write happens on the main queue; the writer still puts each line out whole,
    // however long it is and however the pipe splits it.
    static orvik::LineWriter output(1);
    auto writeLine = [](const std::string& line) { output.writeLine(line); };

    std::unique_ptr<SqliteKitStore> kit;
    try {
        kit = std::make_unique<SqliteKitStore>(calendarDatabasePath());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik-calendar: %s\n", error.what());
        return 1;
    }
    EventKitStore store(*kit, [&mainQueue](std::function<void()> step) { mainQueue.async(std::move(step)); });
    Engine engine(store);
    Debouncer changes(std::make_shared<MainScheduler>(), Debouncer::changedDelay,
                      [writeLine] { writeLine(std::string(changedLine)); });
    kit->observeChanges([&mainQueue, &changes] { mainQueue.async([&changes] { changes.signal(); }); });

    std::thread reader([&mainQueue, &engine, writeLine] {
        orvik::readLines(0, [&](std::string line) {
            mainQueue.async([&engine, writeLine, line = std::move(line)] { respond(line, engine, writeLine); });
        });
        mainQueue.async([] { std::exit(0); });
    });
    reader.detach();
    mainQueue.runForever();
}
