// Settings file text on arbitrary bytes: parsing never reads out of bounds, and what it accepts
// formats back into text that parses to the same values.
#include "platform/settings.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto values = plat_settings_parse(reinterpret_cast<const char*>(data), size);
    std::string text = plat_settings_format(values);
    auto again = plat_settings_parse(text.data(), text.size());
    if (again.size() != values.size())
        std::abort();
    for (size_t i = 0; i < values.size(); ++i)
        if (again[i].name != values[i].name || again[i].type != values[i].type || again[i].data != values[i].data)
            std::abort();
    return 0;
}
