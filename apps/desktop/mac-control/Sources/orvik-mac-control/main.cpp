#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Responses.hpp"
#include "RealAXSource.hpp"
#include "RealSystemSource.hpp"

#include "orvik/dispatch_queue.h"
#include "orvik/line_io.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

using namespace orvik::mac;

int main() {
    // Set on the system-wide element, the time-out bounds every accessibility call of the process.
    platform::setMessagingTimeout(platform::createSystemWide(), RealAXSource::messagingTimeoutSeconds);

    static RealSystemSource system;
    static RealAXSource source;
    static Engine engine(system, source);
    static orvik::LineWriter output(STDOUT_FILENO);

    // The reader hands each line to the main thread and waits, so requests run one at a time in
    // input order and only the reader writes.
    std::thread([] {
        // The reader decodes bytes that are not UTF-8 with replacement characters, so a stray byte
        // anywhere in a line cannot leave a readable id unanswered.
        orvik::readLines(STDIN_FILENO, [](const std::string& line) {
            std::optional<std::string> response;
            orvik::DispatchQueue::main().sync([&] { response = responseLine(line, engine); });
            if (response && !output.writeLine(*response)) _exit(0);  // the shell has gone away
        });
        _exit(0);
    }).detach();

    orvik::DispatchQueue::main().runForever();
}
