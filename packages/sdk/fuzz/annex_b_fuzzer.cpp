// Arbitrary bytes as an Annex B stream: the units hold no start code, are found again when written
// behind 4-byte start codes, and their avcC form reads back unit by unit.

#include <cstdlib>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/sdk/annex_b_parser.h"

using namespace harrowlin;
using sdk::AnnexBParser;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<protocol::Bytes> units = AnnexBParser::nalUnits({data, size});

    protocol::Bytes joined;
    for (const auto& unit : units) {
        check(!unit.empty());
        check(AnnexBParser::type(unit) == (unit[0] & 0x1F));
        for (std::size_t i = 0; i + 2 < unit.size(); ++i)
            check(!(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1));
        joined.insert(joined.end(), {0, 0, 0, 1});
        joined.insert(joined.end(), unit.begin(), unit.end());
    }
    check(AnnexBParser::nalUnits(joined) == units);

    const protocol::Bytes avcc = AnnexBParser::toAVCC(units);
    std::size_t offset = 0;
    for (const auto& unit : units) {
        check(avcc.size() - offset >= 4);
        const std::uint32_t length = protocol::big_endian::readUInt32(&avcc[offset]);
        offset += 4;
        check(length == unit.size() && avcc.size() - offset >= length);
        check(std::equal(unit.begin(), unit.end(),
                         avcc.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += length;
    }
    check(offset == avcc.size());
    return 0;
}
