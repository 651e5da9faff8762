// The Mac control helper's request lines through its engine, over a scripted desktop: one
// trusted session with an application whose window holds a few elements.
#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Responses.hpp"
#include "ScriptedSources.hpp"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik::mac;
    testing::ScriptedAX ax;
    testing::ScriptedSystem system;
    system.running.insert(100);
    system.launches["com.example.notes"] = 100;
    const int window = ax.window(100, "Notes");
    const int button = ax.add("AXButton", "OK", window);
    ax.item(button).actions = {"AXPress"};
    const int field = ax.add("AXTextField", "Title", window);
    ax.item(field).value = "draft";
    const int slider = ax.add("AXScrollArea", std::nullopt, window);
    ax.item(slider).number = 0.5;
    ax.add("AXStaticText", "Body", slider);
    Engine engine(system, ax);
    for (const std::string& line : orvik::fuzz::lines_of(data, size)) (void)responseLine(line, engine);
    return 0;
}
