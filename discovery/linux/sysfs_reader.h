// Careful reading of a sysfs tree (the real /sys, or a tree of the same shape elsewhere) for
// the Linux port list. Everything in the tree is untrusted input: every read is
// capped, only regular files are read, links are followed only while they stay inside the
// tree's root, and a missing or odd entry reads as "nothing".
//
// Walks. A source reads the tree in walks (one listing of the ports with their USB devices),
// each between BeginWalk and EndWalk. During a walk the reader keeps what it learnt
// about the tree as a tree of nodes, one per name it met: what the name is (missing,
// directory, file, link), where a link leads, what a listed directory holds (a name a listed
// directory lacks is missing). Each of these is asked of the kernel once per walk, so one
// walk sees one snapshot of them, and so are the files' contents: a file read twice in one
// walk is read once. Walks may nest (sources that share one reader walking inside each other's
// walks see the same snapshot); what was learnt is dropped when the outermost walk ends.
//
// Nodes. A node is reached from the file system's root through directories only, never
// through a link, so its path is its resolved path. Node pointers stay valid until the next
// Forget. A node stands for a directory unless said otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane {

// The most read from one attribute file.
inline constexpr size_t SYSFS_READ_CAP = 64 * 1024;
// The most entries taken from one directory.
inline constexpr size_t SYSFS_LIST_CAP = 4096;
// The longest link target read.
inline constexpr size_t SYSFS_LINK_CAP = 4096;

// One name in the tree as a walk found it; only SysfsReader looks inside.
class SysfsNode {
public:
    SysfsNode(const SysfsNode* parent, std::string name) : m_parent(parent), m_name(std::move(name)) {}

private:
    friend class SysfsReader;
    enum class Kind : uint8_t { Unknown, Missing, Directory, File, Other, Link };
    // What a directory held when it was listed.
    struct Listing {
        std::string text;                     // the names, one after the other
        std::vector<std::string_view> found;  // each name, in the order the directory gave them
        std::vector<Kind> kinds;              // what the directory told of each
        std::vector<std::string_view> names;  // the names in NaturalLess order
        std::vector<uint32_t> byBytes;        // `found` indexes in byte order, for large listings
        bool whole = false;                   // every entry taken, with its kind
    };

    const SysfsNode* m_parent;  // none for the file system's root
    std::string m_name;
    // What the walk learnt, filled in as it is asked for.
    mutable Kind m_kind = Kind::Unknown;
    mutable bool m_listed = false;  // a listing was tried
    mutable bool m_linkRead = false;
    mutable bool m_linkEnded = false;
    mutable const SysfsNode* m_linkEnd = nullptr;  // none: dangling, looping or too long
    mutable std::unique_ptr<Listing> m_listing;    // none: not listed, or it could not be
    mutable std::optional<std::string> m_linkText;
    mutable std::optional<std::optional<std::string>> m_content;  // a file's bytes, once read
    mutable size_t m_contentCap = 0;                              // the cap they were read with
    mutable std::string m_path;                                   // once built
    mutable int m_fd = -1;                                        // a listed directory kept open for the names in it
};

class SysfsReader {
public:
    // A relative root is taken from the working directory.
    explicit SysfsReader(std::string root);
    ~SysfsReader();
    SysfsReader(const SysfsReader&) = delete;
    SysfsReader& operator=(const SysfsReader&) = delete;

    // Starts a walk; inside another walk it joins that walk's snapshot.
    void BeginWalk() const;
    // Ends a walk; the outermost drops every node.
    void EndWalk() const;
    // True while a walk is open.
    bool Walking() const { return m_walks > 0; }

    // The root, with every link followed; none if it does not exist.
    const SysfsNode* Root() const;
    // `relative` ('/'-separated parts, ".." among them if need be) from `dir`, every link
    // followed, if it exists and lies inside the root.
    const SysfsNode* Resolve(const SysfsNode* dir, std::string_view relative) const;
    // The directory holding `node`, unless `node` is the root.
    const SysfsNode* Parent(const SysfsNode* node) const;
    // The last part of the node's path.
    std::string_view Name(const SysfsNode* node) const { return node->m_name; }
    // The node's absolute path.
    const std::string& Path(const SysfsNode* node) const;
    // The node's path relative to the root, '/'-separated: "." for the root itself.
    std::string Relative(const SysfsNode* node) const;

    // The names in `dir` in NaturalLess order; nothing when it cannot be listed. Listed once
    // per walk.
    const std::vector<std::string_view>* List(const SysfsNode* dir) const;

    // The bytes of the regular file `name` in `dir`, at most `cap` of them. A link, a device
    // node or a pipe reads as nothing.
    std::optional<std::string> ReadBytes(const SysfsNode* dir, std::string_view name,
                                         size_t cap = SYSFS_READ_CAP) const;
    // An attribute's text: up to its first NUL, without the newline that ends it.
    std::optional<std::string> ReadText(const SysfsNode* dir, std::string_view name) const;
    // A whole number in `base` (10 or 16), with white space around it, no greater than `max`.
    std::optional<uint32_t> ReadNumber(const SysfsNode* dir, std::string_view name, int base, uint32_t max) const;

    // True when `name` in `dir` is a link.
    bool IsLink(const SysfsNode* dir, std::string_view name) const;
    // True when `name` in `dir` is a regular file, not a link.
    bool IsRegularFile(const SysfsNode* dir, std::string_view name) const;
    // The last part of the target of the link `name` in `dir`: "cdc_acm" for
    // driver -> ../../../bus/usb/drivers/cdc_acm.
    std::optional<std::string> LinkTargetName(const SysfsNode* dir, std::string_view name) const;

private:
    using Kind = SysfsNode::Kind;
    struct Key {
        const SysfsNode* parent;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    // Where a name is reached from: an open directory and the name, or no directory
    // (AT_FDCWD) and the whole path.
    struct Place {
        int base;
        std::string text;
    };
    // The most directories kept open at once: the last ones listed.
    static constexpr size_t kOpenDirs = 8;
    // How far up an open directory is looked for.
    static constexpr size_t kPlaceDepth = 6;

    // Drops every node.
    void Forget() const;
    Place PlaceOf(const SysfsNode* dir, std::string_view name) const;
    Place PlaceOf(const SysfsNode* node) const;
    void KeepOpen(const SysfsNode* dir, int fd) const;
    void CloseDirs() const;

    // Reads the regular file `name` in `dir` from the kernel; `listedAsFile`: the listing of
    // `dir` says it is one.
    std::optional<std::string> ReadFile(const SysfsNode* dir, std::string_view name, size_t cap,
                                        bool listedAsFile) const;
    // The node for `name` in `dir`, made if need be; none when the walk knows there is none
    // (`dir` was listed whole without it, or is no directory).
    SysfsNode* Child(const SysfsNode* dir, std::string_view name) const;
    // What `name` in `dir` is as far as the walk knows without asking the kernel.
    Kind KnownKind(const SysfsNode* dir, std::string_view name) const;
    // What `dir`'s listing tells of `name`.
    static Kind ListedKind(const SysfsNode* dir, std::string_view name);
    // What the node is, asked of the kernel once. `likelyLink` asks readlink first, which
    // answers a link in one call.
    Kind KindOf(const SysfsNode* node, bool likelyLink = false) const;
    // The link's target as written.
    const std::optional<std::string>& LinkText(const SysfsNode* link) const;
    // `relative` followed part by part from `dir`; `linksLeft` bounds link chains.
    const SysfsNode* Walk(const SysfsNode* dir, std::string_view relative, int& linksLeft) const;
    // The node for `names` ('/'-separated names) below `dir` when the kernel tells in one call
    // that each is a directory and none a link; none otherwise.
    const SysfsNode* WalkWithoutLinks(const SysfsNode* dir, std::string_view names) const;
    bool Inside(const SysfsNode* node) const;

    std::string m_rootText;
    mutable std::deque<SysfsNode> m_nodes;
    mutable std::unordered_map<Key, SysfsNode*, KeyHash> m_children;
    mutable std::array<const SysfsNode*, kOpenDirs> m_openDirs{};
    mutable size_t m_nextOpenDir = 0;
    mutable bool m_noOpenat2 = false;  // the kernel cannot check several names at once
    mutable int m_walks = 0;           // walks open
    mutable bool m_rootKnown = false;
    mutable const SysfsNode* m_root = nullptr;
};

// Orders names with their digit runs compared as numbers: "usb2" < "usb10", "1-2" < "1-10".
bool NaturalLess(std::string_view a, std::string_view b);

// Reads a whole number in `base` (10 or 16) that makes up all of `text` but for white space
// around it, no greater than `max`.
std::optional<uint32_t> ParseWholeNumber(const std::string& text, int base, uint32_t max);

}  // namespace tolvane
