// Reads a file of JSON Lines as a line controller would and prints one summary line per event
// ("result PORT CODE TEXT"), or the first line that is not a JSON object with an "event" and
// the schema 1, and exits 1.
//   tolvane-json-lines FILE
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

namespace {

int Summarise(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tolvane-json-lines FILE\n", stderr);
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string() ||
            event.value("schema", 0) != 1 || !event.contains("port")) {
            std::fprintf(stderr, "line %d is not an event: %s\n", number, line.c_str());
            return 1;
        }
        std::string summary = event["event"].get<std::string>() + " " + event["port"].get<std::string>();
        if (event["event"] == "result") {
            summary += " " + std::to_string(event["code"].get<int>()) + " " + event["text"].get<std::string>();
        }
        if (event["event"] == "device") {
            summary += " " + std::to_string(event["variant"].get<int>()) + " " +
                       (event["usb_serial"].is_null() ? "-" : event["usb_serial"].get<std::string>()) + " " +
                       (event["location"].is_null() ? "-" : event["location"].get<std::string>());
        }
        std::printf("%s\n", summary.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An event field of the wrong type is a failed check with its reason, not an abort.
    try {
        return Summarise(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane-json-lines: %s\n", failure.what());
        return 1;
    }
}
