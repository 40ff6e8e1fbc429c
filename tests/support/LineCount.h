// How often each line of a CR LF separated text occurs.
#pragma once

#include <map>
#include <string>

inline std::map<std::string, int> CountLines(const std::string& text) {
    std::map<std::string, int> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        ++lines[text.substr(at, end - at)];
        at = end + 2;
    }
    return lines;
}
