// Reading a fuzz input as a stream of small decisions, writing the same stream for seeds, and
// reporting a broken invariant so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::fuzz {

// Takes bytes from the front of the input. Past its end every read gives zeros and Empty() is
// true, so a decoder never needs to check before it reads.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_position >= m_size; }
    size_t Remaining() const { return Empty() ? 0 : m_size - m_position; }

    uint8_t Byte() { return Empty() ? 0 : m_data[m_position++]; }
    uint16_t U16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | (uint32_t{U16()} << 16);
    }
    // Up to `count` bytes; fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t taken = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> out(m_data + m_position, m_data + m_position + taken);
        m_position += taken;
        return out;
    }
    std::string Text(size_t count) {
        const auto bytes = Bytes(count);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

// Builds an input in the layout FuzzInput reads.
class SeedWriter {
public:
    SeedWriter& Byte(uint8_t value) {
        m_bytes.push_back(value);
        return *this;
    }
    SeedWriter& U16(uint16_t value) { return Byte(static_cast<uint8_t>(value)).Byte(static_cast<uint8_t>(value >> 8)); }
    SeedWriter& U32(uint32_t value) {
        return U16(static_cast<uint16_t>(value)).U16(static_cast<uint16_t>(value >> 16));
    }
    SeedWriter& Bytes(const std::vector<uint8_t>& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    SeedWriter& Text(const std::string& text) {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    const std::vector<uint8_t>& Result() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// When TOLVANE_FUZZ_SEEDS names a directory, a target writes its seed inputs there instead of
// fuzzing (scripts/test-fuzz.sh --seeds uses it to regenerate the committed corpus).
inline std::optional<std::filesystem::path> SeedDirectory() {
    const char* dir = std::getenv("TOLVANE_FUZZ_SEEDS");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
}

inline void WriteSeed(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write seed %s\n", (dir / name).string().c_str());
        std::exit(1);
    }
}

// A broken invariant: says which, and aborts so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "\n*** invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool holds, const char* what) {
    if (!holds) Fail(what);
}

}  // namespace tolvane::fuzz
