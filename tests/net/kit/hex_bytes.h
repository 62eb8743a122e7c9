// Byte strings for golden vectors, written as hex ("e0 00 | 00 04": spaces and bars are ignored).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const char* s)
{
    Bytes out;
    for (const char* p = s; *p;) {
        if (*p == ' ' || *p == '|') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}
