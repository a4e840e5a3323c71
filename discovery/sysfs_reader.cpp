#include "discovery/sysfs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Compares the digit runs starting at a[i] and b[j] as numbers and moves past them.
// Returns <0, 0 or >0.
int CompareDigitRuns(const std::string& a, size_t& i, const std::string& b, size_t& j) {
    while (i < a.size() && a[i] == '0' && i + 1 < a.size() && IsDigit(a[i + 1])) ++i;
    while (j < b.size() && b[j] == '0' && j + 1 < b.size() && IsDigit(b[j + 1])) ++j;
    size_t endA = i;
    size_t endB = j;
    while (endA < a.size() && IsDigit(a[endA])) ++endA;
    while (endB < b.size() && IsDigit(b[endB])) ++endB;
    int result = 0;
    if (endA - i != endB - j) {
        result = endA - i < endB - j ? -1 : 1;
    } else {
        const int compared = a.compare(i, endA - i, b, j, endB - j);
        result = compared < 0 ? -1 : (compared > 0 ? 1 : 0);
    }
    i = endA;
    j = endB;
    return result;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const int compared = CompareDigitRuns(a, i, b, j);
            if (compared != 0) return compared < 0;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;  // equal as numbers ("01" and "1"): any fixed order
}

std::optional<uint32_t> ParseWholeNumber(const std::string& text, int base, uint32_t max) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    if (begin == end) return std::nullopt;
    uint64_t value = 0;
    for (size_t k = begin; k < end; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        uint32_t digit = 0;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(base) + digit;
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

SysfsReader::SysfsReader(fs::path root) : m_root(std::move(root)) {}

std::optional<fs::path> SysfsReader::CanonicalRoot() const {
    if (m_canonicalRoot) return m_canonicalRoot;
    std::error_code error;
    fs::path root = fs::canonical(m_root, error);
    if (error) return std::nullopt;
    m_canonicalRoot = root;
    return root;
}

void SysfsReader::Forget() const {
    m_resolved.clear();
    m_anywhere.clear();
    m_canonicalRoot.reset();
}

// Resolves one component at a time on top of the already resolved parent, so a walk that
// asks for many paths below the same directories looks at each directory once.
std::optional<fs::path> SysfsReader::ResolveAnywhere(const fs::path& path, int& linksLeft) const {
    if (!path.is_absolute()) return ResolveAnywhere(fs::absolute(path), linksLeft);
    if (!path.has_relative_path()) return path;  // the file system's root
    const auto known = m_anywhere.find(path.native());
    if (known != m_anywhere.end()) return known->second;

    std::optional<fs::path> answer;
    const fs::path name = path.filename();
    const auto parent = ResolveAnywhere(path.parent_path(), linksLeft);
    if (parent) {
        if (name.empty() || name == ".") {
            answer = parent;
        } else if (name == "..") {
            answer = parent->parent_path();
        } else {
            const fs::path candidate = *parent / name;
            struct stat info {};
            if (::lstat(candidate.c_str(), &info) == 0) {
                if (!S_ISLNK(info.st_mode)) {
                    answer = candidate;
                } else if (linksLeft-- > 0) {
                    std::error_code error;
                    const fs::path target = fs::read_symlink(candidate, error);
                    // The parent holds no links any more, so ".." in the target can be taken
                    // textually.
                    if (!error) answer = ResolveAnywhere((target.is_absolute() ? target : *parent / target).lexically_normal(), linksLeft);
                }
            }
        }
    }
    m_anywhere.emplace(path.native(), answer);
    return answer;
}

std::optional<fs::path> SysfsReader::Resolve(const fs::path& path) const {
    const auto known = m_resolved.find(path.native());
    if (known != m_resolved.end()) return known->second;
    std::optional<fs::path> answer;
    const auto root = CanonicalRoot();
    int linksLeft = 40;
    auto resolved = root ? ResolveAnywhere(path, linksLeft) : std::nullopt;
    if (resolved &&
        std::mismatch(root->begin(), root->end(), resolved->begin(), resolved->end()).first == root->end()) {
        answer = std::move(resolved);
    }
    m_resolved.emplace(path.native(), answer);
    return answer;
}

std::string SysfsReader::Relative(const fs::path& resolved) const {
    const auto root = CanonicalRoot();
    if (!root) return resolved.generic_string();
    return resolved.lexically_relative(*root).generic_string();
}

std::optional<std::string> SysfsReader::ReadBytes(const fs::path& file, size_t cap) const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    content.resize(std::min<size_t>(cap, 4096));
    size_t filled = 0;
    bool failed = false;
    while (filled < cap) {
        if (filled == content.size()) content.resize(std::min(cap, content.size() * 2));
        const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            failed = true;
            break;
        }
        if (count == 0) break;
        filled += static_cast<size_t>(count);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    content.resize(filled);
    return content;
}

std::optional<std::string> SysfsReader::ReadText(const fs::path& file) const {
    auto text = ReadBytes(file);
    if (!text) return std::nullopt;
    const size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::optional<uint32_t> SysfsReader::ReadNumber(const fs::path& file, int base, uint32_t max) const {
    const auto text = ReadText(file);
    if (!text) return std::nullopt;
    return ParseWholeNumber(*text, base, max);
}

bool SysfsReader::IsLink(const fs::path& path) const {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

std::optional<std::string> SysfsReader::LinkTargetName(const fs::path& link) const {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    std::string text = target.generic_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<std::vector<std::string>> SysfsReader::List(const fs::path& dir) const {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator() && names.size() < SYSFS_LIST_CAP; it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

}  // namespace tolvane
