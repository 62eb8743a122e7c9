// Any bytes as a packed snapshot, unpacked into a bounded buffer; what unpacks packs back.
#include "pack/zeropack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the room given to the unpacker.
    size_t capacity = (size_t(data[0]) | size_t(data[1]) << 8) % 4096;
    data += 2;
    size -= 2;
    std::vector<uint8_t> buf(std::max(size, capacity));
    if (size)
        std::memcpy(buf.data(), data, size);
    buf.resize(std::max(size, capacity));
    int64_t n = zero_unpack(buf.data(), size, capacity);
    if (n < 0)
        return 0;
    if (size_t(n) > capacity)
        std::abort();
    std::vector<uint8_t> again(buf.begin(), buf.begin() + n);
    again.resize(zero_pack_bound(size_t(n)));
    int64_t p = zero_pack(again.data(), size_t(n), again.size());
    if (p < 0)
        std::abort();
    return 0;
}
