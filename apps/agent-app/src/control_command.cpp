/*
 * Maps a control URL to a command by its first word: the host when the URL has a non-empty
 * authority, otherwise the first non-empty path segment, compared without regard to case.
 */
#include "harrowlin/app/control_command.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

namespace harrowlin::app {

ControlCommand controlCommand(const std::string& url) {
    std::string word;
    if (auto parsed = boost::urls::parse_uri_reference(url)) {
        // For example, a URL whose host is START gives start, and "/stop" with no authority gives
        // stop; an unparseable URL leaves the word empty, so the result is unknown.
        if (parsed->has_authority() && !parsed->encoded_host().empty()) {
            word = parsed->host();
        } else {
            for (const auto segment : parsed->segments()) {
                if (!segment.empty()) {
                    word = segment;
                    break;
                }
            }
        }
    }
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "start") return ControlCommand::start;
    if (word == "stop") return ControlCommand::stop;
    if (word == "quit") return ControlCommand::quit;
    return ControlCommand::unknown;
}

}  // namespace harrowlin::app
