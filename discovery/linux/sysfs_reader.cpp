#include "discovery/linux/sysfs_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tolvane {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Compares the digit runs starting at a[i] and b[j] as numbers and moves past them.
// Returns <0, 0 or >0.
int CompareDigitRuns(std::string_view a, size_t& i, std::string_view b, size_t& j) {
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

bool NaturalLess(std::string_view a, std::string_view b) {
    // Most names differ first outside digit runs: then the first differing byte decides.
    const size_t common = std::min(a.size(), b.size());
    size_t k = 0;
    while (k < common && a[k] == b[k]) ++k;
    const bool afterDigit = k > 0 && IsDigit(a[k - 1]);
    if (k == common) {
        if (!afterDigit) return a.size() < b.size();
    } else if (!afterDigit && !(IsDigit(a[k]) && IsDigit(b[k]))) {
        return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
    }
    // Otherwise the comparison starts with the digit run the difference lies in: everything
    // before it is the same text.
    size_t i = k;
    while (i > 0 && IsDigit(a[i - 1])) --i;
    size_t j = i;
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

namespace {

// True when `rest` is made of names only: no empty, "." or ".." parts.
bool PlainNames(std::string_view rest) {
    size_t at = 0;
    while (at <= rest.size()) {
        size_t slash = rest.find('/', at);
        if (slash == std::string_view::npos) slash = rest.size();
        const std::string_view part = rest.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = slash + 1;
    }
    return true;
}

// The parts of `path` in order, without empty ones.
template <typename Take>
void ForEachPart(std::string_view path, Take take) {
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) take(path.substr(at, slash - at));
        at = slash + 1;
    }
}

}  // namespace

size_t SysfsReader::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<const void*>{}(key.parent) * 31 + std::hash<std::string_view>{}(key.name);
}

SysfsReader::SysfsReader(std::string root) : m_rootText(std::move(root)) {
    if (m_rootText.empty() || m_rootText.front() != '/') {
        std::error_code error;
        const std::string cwd = std::filesystem::current_path(error).string();
        if (!error) m_rootText = cwd + "/" + m_rootText;
    }
    Forget();
}

SysfsReader::~SysfsReader() { CloseDirs(); }

void SysfsReader::KeepOpen(const SysfsNode* dir, int fd) const {
    const SysfsNode*& slot = m_openDirs[m_nextOpenDir];
    m_nextOpenDir = (m_nextOpenDir + 1) % kOpenDirs;
    if (slot != nullptr) {
        ::close(slot->m_fd);
        slot->m_fd = -1;
    }
    slot = dir;
    dir->m_fd = fd;
}

void SysfsReader::CloseDirs() const {
    for (const SysfsNode*& slot : m_openDirs) {
        if (slot == nullptr) continue;
        ::close(slot->m_fd);
        slot->m_fd = -1;
        slot = nullptr;
    }
}

SysfsReader::Place SysfsReader::PlaceOf(const SysfsNode* dir, std::string_view name) const {
    if (dir->m_fd >= 0) return Place{dir->m_fd, std::string(name)};
    // From the nearest directory above that is open, the kernel looks up fewer names; the
    // nodes were reached through directories only, so the names below it lead to `dir`.
    size_t depth = 0;
    const SysfsNode* base = dir;
    while (base->m_parent != nullptr && base->m_fd < 0 && depth < kPlaceDepth) {
        base = base->m_parent;
        ++depth;
    }
    if (base->m_fd >= 0) {
        std::string text(name);
        for (const SysfsNode* at = dir; at != base; at = at->m_parent) {
            text.insert(0, 1, '/');
            text.insert(0, at->m_name);
        }
        return Place{base->m_fd, std::move(text)};
    }
    const std::string& path = Path(dir);
    std::string text;
    text.reserve(path.size() + 1 + name.size());
    text.append(path);
    if (text.back() != '/') text.push_back('/');
    text.append(name);
    return Place{AT_FDCWD, std::move(text)};
}

SysfsReader::Place SysfsReader::PlaceOf(const SysfsNode* node) const {
    if (node->m_parent == nullptr) return Place{AT_FDCWD, Path(node)};
    return PlaceOf(node->m_parent, node->m_name);
}

void SysfsReader::BeginWalk() const {
    if (m_walks++ == 0) Forget();
}

void SysfsReader::EndWalk() const {
    if (m_walks > 0 && --m_walks == 0) Forget();
}

void SysfsReader::Forget() const {
    CloseDirs();
    m_children.clear();
    m_nodes.clear();
    m_nodes.emplace_back(nullptr, std::string());  // the file system's root
    m_nodes.front().m_kind = Kind::Directory;
    m_rootKnown = false;
    m_root = nullptr;
}

const std::string& SysfsReader::Path(const SysfsNode* node) const {
    if (node->m_path.empty()) {
        if (node->m_parent == nullptr) {
            node->m_path.push_back('/');
        } else {
            const std::string& parent = Path(node->m_parent);
            node->m_path.reserve(parent.size() + 1 + node->m_name.size());
            node->m_path = parent;
            if (node->m_path.back() != '/') node->m_path.push_back('/');
            node->m_path.append(node->m_name);
        }
    }
    return node->m_path;
}

SysfsReader::Kind SysfsReader::ListedKind(const SysfsNode* dir, std::string_view name) {
    if (!dir->m_listing) {
        return dir->m_kind == Kind::Directory || dir->m_kind == Kind::Unknown ? Kind::Unknown : Kind::Missing;
    }
    SysfsNode::Listing& listing = *dir->m_listing;
    size_t found = listing.found.size();
    constexpr size_t kScanned = 64;  // listings up to this size are looked through
    if (listing.found.size() <= kScanned) {
        for (size_t i = 0; i < listing.found.size(); ++i) {
            if (listing.found[i] == name) {
                found = i;
                break;
            }
        }
    } else {
        if (listing.byBytes.empty()) {
            listing.byBytes.resize(listing.found.size());
            for (size_t i = 0; i < listing.byBytes.size(); ++i) listing.byBytes[i] = static_cast<uint32_t>(i);
            std::sort(listing.byBytes.begin(), listing.byBytes.end(),
                      [&](uint32_t a, uint32_t b) { return listing.found[a] < listing.found[b]; });
        }
        const auto at =
            std::lower_bound(listing.byBytes.begin(), listing.byBytes.end(), name,
                             [&](uint32_t index, std::string_view wanted) { return listing.found[index] < wanted; });
        if (at != listing.byBytes.end() && listing.found[*at] == name) found = *at;
    }
    if (found < listing.found.size()) return listing.kinds[found];
    return listing.whole ? Kind::Missing : Kind::Unknown;
}

SysfsReader::Kind SysfsReader::KnownKind(const SysfsNode* dir, std::string_view name) const {
    const auto known = m_children.find(Key{dir, name});
    if (known != m_children.end()) return known->second->m_kind;
    return ListedKind(dir, name);
}

SysfsNode* SysfsReader::Child(const SysfsNode* dir, std::string_view name) const {
    const auto known = m_children.find(Key{dir, name});
    if (known != m_children.end()) return known->second;
    const Kind kind = ListedKind(dir, name);
    if (kind == Kind::Missing) return nullptr;  // the listing lacks the name, or `dir` holds none
    SysfsNode& node = m_nodes.emplace_back(dir, std::string(name));
    node.m_kind = kind;
    m_children.emplace(Key{dir, node.m_name}, &node);
    return &node;
}

SysfsReader::Kind SysfsReader::KindOf(const SysfsNode* node, bool likelyLink) const {
    if (node->m_kind != Kind::Unknown) return node->m_kind;
    const Place place = PlaceOf(node);
    Kind kind = Kind::Unknown;
    if (likelyLink) {
        char target[SYSFS_LINK_CAP];
        const ssize_t length = ::readlinkat(place.base, place.text.c_str(), target, sizeof target);
        if (length >= 0) {
            kind = Kind::Link;
            node->m_linkRead = true;
            if (static_cast<size_t>(length) < sizeof target)
                node->m_linkText.emplace(target, static_cast<size_t>(length));
        } else if (errno == ENOENT || errno == ENOTDIR) {
            kind = Kind::Missing;
        }
    }
    if (kind == Kind::Unknown) {
        struct stat info {};
        if (::fstatat(place.base, place.text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            kind = Kind::Missing;
        } else if (S_ISLNK(info.st_mode)) {
            kind = Kind::Link;
        } else if (S_ISDIR(info.st_mode)) {
            kind = Kind::Directory;
        } else if (S_ISREG(info.st_mode)) {
            kind = Kind::File;
        } else {
            kind = Kind::Other;
        }
    }
    node->m_kind = kind;
    return kind;
}

const std::optional<std::string>& SysfsReader::LinkText(const SysfsNode* link) const {
    if (!link->m_linkRead) {
        link->m_linkRead = true;
        char target[SYSFS_LINK_CAP];
        const Place place = PlaceOf(link);
        const ssize_t length = ::readlinkat(place.base, place.text.c_str(), target, sizeof target);
        if (length >= 0 && static_cast<size_t>(length) < sizeof target) {
            link->m_linkText.emplace(target, static_cast<size_t>(length));
        }
    }
    return link->m_linkText;
}

const SysfsNode* SysfsReader::WalkWithoutLinks(const SysfsNode* dir, std::string_view names) const {
    if (m_noOpenat2) return nullptr;
    const Place place = PlaceOf(dir, names);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, place.base, place.text.c_str(), &how, sizeof how);
    if (fd < 0) {
        // Kernels before 5.6, and sandboxes that filter the call, cannot tell: walk part by part.
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) m_noOpenat2 = true;
        return nullptr;
    }
    ::close(static_cast<int>(fd));
    // Each part is a directory and none a link.
    const SysfsNode* at = dir;
    bool failed = false;
    ForEachPart(names, [&](std::string_view part) {
        SysfsNode* child = failed ? nullptr : Child(at, part);
        if (child == nullptr || (child->m_kind != Kind::Unknown && child->m_kind != Kind::Directory)) {
            failed = true;  // the tree changed under the walk
            return;
        }
        child->m_kind = Kind::Directory;
        at = child;
    });
    return failed ? nullptr : at;
}

const SysfsNode* SysfsReader::Walk(const SysfsNode* dir, std::string_view relative, int& linksLeft) const {
    const SysfsNode* at = dir;
    bool askAll = true;  // the names ahead have not yet been asked about in one call
    size_t next = 0;
    while (next < relative.size()) {
        size_t slash = relative.find('/', next);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string_view part = relative.substr(next, slash - next);
        const std::string_view rest = relative.substr(next);
        next = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `at` was reached without links, so its parent is the one above it in the tree.
            if (at->m_parent != nullptr) at = at->m_parent;
            continue;
        }
        // Names this walk knows nothing of, several in a row: one look tells whether all of
        // them are directories without a link among them.
        if (askAll && m_children.find(Key{at, part}) == m_children.end() && ListedKind(at, part) == Kind::Unknown &&
            rest.find('/') != std::string_view::npos && PlainNames(rest)) {
            if (const SysfsNode* end = WalkWithoutLinks(at, rest)) return end;
            askAll = false;  // a link or a missing name lies ahead: part by part from here
        }
        const SysfsNode* child = Child(at, part);
        const Kind kind = child != nullptr ? KindOf(child) : Kind::Missing;
        if (kind == Kind::Missing) return nullptr;
        if (kind != Kind::Link) {
            at = child;
            continue;
        }
        if (!child->m_linkEnded) {
            if (linksLeft <= 0) return nullptr;
            --linksLeft;
            const std::optional<std::string>& text = LinkText(child);
            const SysfsNode* end = nullptr;
            if (text && !text->empty()) end = Walk(text->front() == '/' ? &m_nodes.front() : at, *text, linksLeft);
            if (!child->m_linkEnded) {
                child->m_linkEnded = true;
                child->m_linkEnd = end;
            }
        }
        if (child->m_linkEnd == nullptr) return nullptr;
        at = child->m_linkEnd;
    }
    return at;
}

const SysfsNode* SysfsReader::Root() const {
    if (!m_rootKnown) {
        m_rootKnown = true;
        int linksLeft = 40;
        m_root =
            !m_rootText.empty() && m_rootText.front() == '/' ? Walk(&m_nodes.front(), m_rootText, linksLeft) : nullptr;
    }
    return m_root;
}

bool SysfsReader::Inside(const SysfsNode* node) const {
    const SysfsNode* root = Root();
    if (root == nullptr) return false;
    for (const SysfsNode* at = node; at != nullptr; at = at->m_parent) {
        if (at == root) return true;
    }
    return false;
}

const SysfsNode* SysfsReader::Resolve(const SysfsNode* dir, std::string_view relative) const {
    if (dir == nullptr || !Inside(dir)) return nullptr;
    int linksLeft = 40;
    const SysfsNode* end = Walk(dir, relative, linksLeft);
    return end != nullptr && Inside(end) ? end : nullptr;
}

const SysfsNode* SysfsReader::Parent(const SysfsNode* node) const {
    if (node == nullptr || node == Root()) return nullptr;
    return node->m_parent;
}

std::string SysfsReader::Relative(const SysfsNode* node) const {
    if (node == nullptr) return {};
    const SysfsNode* root = Root();
    if (node == root) return ".";
    std::vector<const SysfsNode*> parts;
    for (const SysfsNode* at = node; at != root; at = at->m_parent) {
        if (at == nullptr) return Path(node);  // not below the root
        parts.push_back(at);
    }
    std::string text;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (!text.empty()) text.push_back('/');
        text.append((*part)->m_name);
    }
    return text;
}

const std::vector<std::string_view>* SysfsReader::List(const SysfsNode* dir) const {
    if (dir == nullptr) return nullptr;
    if (dir->m_listed) return dir->m_listing ? &dir->m_listing->names : nullptr;
    dir->m_listed = true;
    if (dir->m_kind != Kind::Directory && dir->m_kind != Kind::Unknown) return nullptr;
    const Place place = PlaceOf(dir);
    const int fd =
        ::openat(place.base, place.text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto listing = std::make_unique<SysfsNode::Listing>();
    std::vector<std::pair<size_t, size_t>> spans;  // of each name in `text`
    bool whole = true;
    alignas(struct dirent64) char buffer[16 * 1024];
    while (true) {
        const ssize_t count = ::getdents64(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            whole = whole && count == 0;
            break;
        }
        const auto end = static_cast<size_t>(count);
        size_t at = 0;
        while (at < end && spans.size() < SYSFS_LIST_CAP) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            const size_t length = entry->d_reclen;
            const size_t nameAt = offsetof(struct dirent64, d_name);
            if (length <= nameAt || length > end - at) break;
            at += length;
            const std::string_view name(entry->d_name, ::strnlen(entry->d_name, length - nameAt));
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
            Kind kind = Kind::Unknown;
            switch (entry->d_type) {
            case DT_DIR: kind = Kind::Directory; break;
            case DT_REG: kind = Kind::File; break;
            case DT_LNK: kind = Kind::Link; break;
            case DT_UNKNOWN: whole = false; break;
            default: kind = Kind::Other; break;
            }
            spans.emplace_back(listing->text.size(), name.size());
            listing->text.append(name);
            listing->kinds.push_back(kind);
        }
        if (at < end) {  // capped, or a record that does not fit
            whole = false;
            break;
        }
    }
    // Kept open: the names in it are likely to be looked at next.
    KeepOpen(dir, fd);
    const std::string_view text = listing->text;
    listing->found.reserve(spans.size());
    for (const auto& [at, length] : spans) listing->found.push_back(text.substr(at, length));
    listing->names = listing->found;
    std::sort(listing->names.begin(), listing->names.end(), NaturalLess);
    listing->whole = whole;
    dir->m_kind = Kind::Directory;
    dir->m_listing = std::move(listing);
    return &dir->m_listing->names;
}

std::optional<std::string> SysfsReader::ReadBytes(const SysfsNode* dir, std::string_view name, size_t cap) const {
    if (dir == nullptr) return std::nullopt;
    // What this walk already knows saves the open: a name its listed directory lacks, a link,
    // a directory.
    const Kind known = KnownKind(dir, name);
    if (known != Kind::Unknown && known != Kind::File) return std::nullopt;
    const SysfsNode* node = Child(dir, name);
    if (node == nullptr) return std::nullopt;
    if (!node->m_content || node->m_contentCap != cap) {
        node->m_content = ReadFile(dir, name, cap, known == Kind::File);
        node->m_contentCap = cap;
    }
    return *node->m_content;
}

std::optional<std::string> SysfsReader::ReadFile(const SysfsNode* dir, std::string_view name, size_t cap,
                                                 bool listedAsFile) const {
    const Place place = PlaceOf(dir, name);
    const int fd = ::openat(place.base, place.text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A name the directory's listing called a regular file is not asked about again; any other
    // must prove to be one.
    struct stat info {};
    if (!listedAsFile && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return std::nullopt;
    }
    // Read a page at a time: sysfs hands an attribute over whole in its first read and a
    // binary attribute a page per read, and a regular file reads short only at its end, so a
    // short read ends the file without asking again.
    constexpr size_t kChunk = 4096;
    // Read through a buffer on the stack: the walk keeps what it read, at its own size.
    char chunk[kChunk];
    std::string content;
    bool failed = false;
    while (content.size() < cap) {
        const size_t want = std::min(kChunk, cap - content.size());
        const ssize_t count = ::read(fd, chunk, want);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            failed = true;
            break;
        }
        content.append(chunk, static_cast<size_t>(count));
        if (static_cast<size_t>(count) < want) break;
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return content;
}

std::optional<std::string> SysfsReader::ReadText(const SysfsNode* dir, std::string_view name) const {
    auto text = ReadBytes(dir, name);
    if (!text) return std::nullopt;
    const size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::optional<uint32_t> SysfsReader::ReadNumber(const SysfsNode* dir, std::string_view name, int base,
                                                uint32_t max) const {
    const auto text = ReadText(dir, name);
    if (!text) return std::nullopt;
    return ParseWholeNumber(*text, base, max);
}

bool SysfsReader::IsLink(const SysfsNode* dir, std::string_view name) const {
    const SysfsNode* node = dir != nullptr ? Child(dir, name) : nullptr;
    return node != nullptr && KindOf(node, true) == Kind::Link;
}

bool SysfsReader::IsRegularFile(const SysfsNode* dir, std::string_view name) const {
    const SysfsNode* node = dir != nullptr ? Child(dir, name) : nullptr;
    return node != nullptr && KindOf(node) == Kind::File;
}

std::optional<std::string> SysfsReader::LinkTargetName(const SysfsNode* dir, std::string_view name) const {
    const SysfsNode* node = dir != nullptr ? Child(dir, name) : nullptr;
    if (node == nullptr || KindOf(node, true) != Kind::Link) return std::nullopt;
    const std::optional<std::string>& target = LinkText(node);
    if (!target) return std::nullopt;
    std::string_view text = *target;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const size_t slash = text.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

}  // namespace tolvane
