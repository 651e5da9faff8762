// The calendar helper's request lines through its engine, over a scripted store with a
// writable and a read-only calendar and a few events; every answer line is made.
#include "CalendarCore/Responses.hpp"
#include "ScriptedStore.hpp"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik::calendar;
    testing::ScriptedStore store;
    store.calendarList.push_back(testing::calendar("feed", false));
    store.eventList.push_back(testing::event("standup", "2026-01-05T09:00:00Z"));
    StoreEvent lunch = testing::event("lunch", "2026-01-05T12:00:00Z", "2026-01-05T13:00:00Z", "feed");
    lunch.notes = "Menu: https://cafe.example.com/menu";
    lunch.url = "https://cafe.example.com";
    store.eventList.push_back(lunch);
    Engine engine(store);
    size_t written = 0;
    for (const std::string& line : orvik::fuzz::lines_of(data, size))
        respond(line, engine, [&written](const std::string& answer) { written += answer.size(); });
    if (store.pendingAccess) store.pendingAccess(Authorization::fullAccess);
    return 0;
}
