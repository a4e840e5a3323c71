#include "update/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/device/image_format.h"
#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;
using unit::Concat;

void PutLE32(Bytes& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Recomputes the header sum over bytes 0..13 after a test has changed the header.
Bytes Resealed(Bytes file) {
    unsigned sum = 0;
    for (size_t i = 0; i < 14; ++i) sum += file[i];
    file[14] = static_cast<uint8_t>(sum);
    file[15] = static_cast<uint8_t>(sum >> 8);
    return file;
}

// A container with a valid header and a table written as given, followed by `data`
// (which need not match the table).
Bytes HandMadeContainer(const std::vector<std::pair<uint32_t, uint8_t>>& table, const Bytes& data) {
    Bytes file(16, 0);
    std::copy(PACKAGE_TAG, PACKAGE_TAG + 6, file.begin());
    file[12] = static_cast<uint8_t>(table.size());
    for (const auto& [length, variant] : table) {
        Bytes entry(8, 0);
        PutLE32(entry, 0, length);
        entry[4] = variant;
        file.insert(file.end(), entry.begin(), entry.end());
    }
    file.insert(file.end(), data.begin(), data.end());
    PutLE32(file, 8, static_cast<uint32_t>(file.size()));
    return Resealed(file);
}

const Bytes kA = tools::PatternBytes(100, 1);
// Larger than the header and table together, so moving it to the front overlaps itself.
const Bytes kB = tools::PatternBytes(500, 2);
const Bytes kC = tools::PatternBytes(64, 3);
const Bytes kThree = tools::BuildContainer({{0x01, kA}, {0xFF, kB}, {0x02, kC}});

// kThree with some header bytes changed and the header sum made to match again.
Bytes ThreeWithHeaderBytes(const std::vector<std::pair<size_t, uint8_t>>& changes) {
    Bytes file = kThree;
    for (const auto& [index, value] : changes) file[index] = value;
    return Resealed(file);
}

Bytes ThreeWithDeclaredSize(size_t declared) {
    Bytes file = kThree;
    PutLE32(file, 8, static_cast<uint32_t>(declared));
    return Resealed(file);
}

Bytes ThreeWithWrongHeaderSum() {
    Bytes file = kThree;
    file[15] ^= 0x01;
    return file;
}

// A hand-made container whose section count is then changed, with the header sum kept right.
Bytes WithSectionCount(Bytes file, uint8_t count) {
    file[12] = count;
    return Resealed(file);
}

Bytes PlainFile() {
    Bytes file = tools::PatternBytes(1000, 4);
    file[0] = 0x00;
    return file;
}

struct SelectCase {
    std::string name;
    Bytes file;
    uint8_t variant;
    Bytes expected;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectSectionsCases : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectSectionsCases, ImageAfterSelection) {
    const SelectCase& c = GetParam();
    // Exactly the file's size, so the sanitizer build sees any read past it.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[c.file.size()]);
    std::copy(c.file.begin(), c.file.end(), buffer.get());
    auto size = static_cast<uint32_t>(c.file.size());

    SelectSections(buffer.get(), size, c.variant);

    ASSERT_EQ(size, c.expected.size());
    EXPECT_EQ(Bytes(buffer.get(), buffer.get() + size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, SelectSectionsCases,
    ::testing::Values(SelectCase{"OwnSectionAfterCommonOne", kThree, 0x02, Concat({kB, kC})},
                      SelectCase{"OwnSectionBeforeCommonOne", kThree, 0x01, Concat({kA, kB})},
                      SelectCase{"OnlyCommonSection", kThree, 0x03, kB},
                      SelectCase{"UnidentifiedDeviceKeepsWholeFile", kThree, 0xFF, kThree},
                      SelectCase{"NoSectionForVariant", tools::BuildContainer({{0x01, kA}, {0x02, kC}}), 0x03, {}},
                      SelectCase{"SingleSectionForVariant", tools::BuildContainer({{0x07, kC}}), 0x07, kC},
                      SelectCase{"EmptySectionsSelected", tools::BuildContainer({{0x02, {}}, {0x02, kC}, {0xFF, {}}}),
                                 0x02, kC},
                      // Bytes 6, 7 and 13 are not interpreted; only the header sum covers them.
                      SelectCase{"UnusedHeaderBytesAnyValue", ThreeWithHeaderBytes({{6, 0xAB}, {7, 0xCD}, {13, 0xEF}}),
                                 0x02, Concat({kB, kC})}),
    unit::CaseName());

// Files that are not containers pass through unchanged.
SelectCase Unchanged(std::string name, const Bytes& file) { return {std::move(name), file, 0x02, file}; }

INSTANTIATE_TEST_SUITE_P(NotAContainer, SelectSectionsCases,
                         ::testing::Values(Unchanged("DeclaredSizeOneLess", ThreeWithDeclaredSize(kThree.size() - 1)),
                                           Unchanged("DeclaredSizeOneMore", ThreeWithDeclaredSize(kThree.size() + 1)),
                                           Unchanged("TagSixthByteNotZero", ThreeWithHeaderBytes({{5, 'X'}})),
                                           Unchanged("TagFirstByteWrong", ThreeWithHeaderBytes({{0, 'q'}})),
                                           Unchanged("NoSections", ThreeWithHeaderBytes({{12, 0}})),
                                           Unchanged("WrongHeaderSum", ThreeWithWrongHeaderSum()),
                                           Unchanged("PlainImage", PlainFile()),
                                           Unchanged("ShorterThanHeader", Bytes(kThree.begin(), kThree.begin() + 15)),
                                           Unchanged("EmptyFile", {})),
                         unit::CaseName());

// Header checks pass, but the table or the sections do not fit in the file: the package is
// broken, its image becomes empty, and nothing outside the file is read.
INSTANTIATE_TEST_SUITE_P(
    Broken, SelectSectionsCases,
    ::testing::Values(
        SelectCase{"TableOneEntryShort", WithSectionCount(HandMadeContainer({{0, 0x02}}, {}), 2), 0x02, {}},
        SelectCase{"TableOf255EntriesInShortFile",
                   WithSectionCount(HandMadeContainer({{4, 0x02}}, Bytes(4, 0x11)), 255),
                   0x02,
                   {}},
        SelectCase{"SectionsOneBytePastEnd", HandMadeContainer({{50, 0x02}, {51, 0xFF}}, Bytes(100, 0x22)), 0x02, {}},
        SelectCase{
            "UnselectedSectionPastEnd", HandMadeContainer({{10, 0x02}, {0x7FFFFFFF, 0x01}}, Bytes(10, 0x22)), 0x02, {}},
        SelectCase{"SingleHugeSection", HandMadeContainer({{0xFFFFFFFF, 0xFF}}, Bytes(16, 0x33)), 0x02, {}},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, exactly the data that is there.
        SelectCase{"LengthSumWrapsIn32Bits",
                   HandMadeContainer({{0xFFFFFFF0, 0x02}, {0x20, 0x02}}, Bytes(0x10, 0x44)),
                   0x02,
                   {}}),
    unit::CaseName());

// The one reading of the header: each check in turn, in the order every reader relies on.
TEST(ContainerHeader, ReadsEachCheckInTurn) {
    Bytes badSum = kThree;
    badSum[14] ^= 1;
    Bytes noSections = ThreeWithHeaderBytes({{12, 0}});
    struct Case {
        const char* name;
        Bytes file;
        uint64_t fileSize;
        ContainerHeaderCheck check;
    };
    const std::vector<Case> cases = {
        {"Valid", kThree, kThree.size(), ContainerHeaderCheck::Valid},
        {"Image", tools::PatternBytes(64, 9), 64, ContainerHeaderCheck::NoTag},
        {"TagCutShort", Bytes(PACKAGE_TAG, PACKAGE_TAG + 5), 5, ContainerHeaderCheck::NoTag},
        {"HeaderCutShort", Bytes(kThree.begin(), kThree.begin() + 15), 15, ContainerHeaderCheck::ShortHeader},
        {"OneByteMore", kThree, kThree.size() + 1, ContainerHeaderCheck::SizeMismatch},
        {"NoSections", noSections, noSections.size(), ContainerHeaderCheck::NoSections},
        {"SumOff", badSum, badSum.size(), ContainerHeaderCheck::BadSum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContainerHeader header = ReadContainerHeader(c.file.data(), c.file.size(), c.fileSize);
        EXPECT_EQ(header.check, c.check);
    }
    const ContainerHeader header = ReadContainerHeader(kThree.data(), PACKAGE_HEADER_SIZE, kThree.size());
    EXPECT_EQ(header.declaredSize, kThree.size());
    EXPECT_EQ(header.sectionCount, 3);
    EXPECT_EQ(header.storedSum, header.computedSum);
}

}  // namespace
}  // namespace tolvane
