// The files the signature rule reads, on a POSIX system: what stands in a file's place (a
// FIFO, a device, a link that leads nowhere) is refused at once, and the installed keys count
// only from the machine's own folder, owned by root and writable by nobody else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/unit_support.h"
#include "update/signature/trust_store.h"

namespace tolvane::unit {
namespace {

const std::string kFixtures = TOLVANE_SIGNING_FIXTURES;

std::string DevelopmentPub() {
    std::string error;
    return ReadSmallFile(kFixtures + "/tolvane-development.pub", KEY_FILE_LIMIT, error).value_or("");
}

TEST(SmallFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ(mkfifo(dir.Path("fw.bin.sig").c_str(), 0600), 0);  // no writer: a read would wait for ever
    ASSERT_EQ(symlink(dir.Path("nowhere").c_str(), dir.Path("gone.bin.sig").c_str()), 0);
    const SignatureInput fifo = ReadSignatureBeside(dir.Path("fw.bin"));
    EXPECT_EQ(fifo.kind, SignatureInput::Unreadable);
    EXPECT_EQ(fifo.error, "it is not a regular file");
    const SignatureInput dangling = ReadSignatureBeside(dir.Path("gone.bin"));
    EXPECT_EQ(dangling.kind, SignatureInput::Unreadable);
    EXPECT_EQ(dangling.error, "no such file");

    std::string error;
    EXPECT_EQ(ReadSmallFile("/dev/zero", KEY_FILE_LIMIT, error), std::nullopt);
    EXPECT_EQ(error, "it is not a regular file");
    const std::string big = dir.WriteFile("big.pub", Bytes(KEY_FILE_LIMIT + 1, 'x'));
    EXPECT_EQ(ReadSmallFile(big, KEY_FILE_LIMIT, error), std::nullopt);
    EXPECT_EQ(error, "it is larger than " + std::to_string(KEY_FILE_LIMIT) + " bytes");
    EXPECT_EQ(ReadKeyFile(dir.Path("fw.bin.sig"), error), std::nullopt);
    EXPECT_EQ(error, dir.Path("fw.bin.sig") + ": it is not a regular file");
}

TEST(AdminPolicyFile, ThereButUnreadableRequiresSignatures) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ(symlink(dir.Path("nowhere").c_str(), dir.Path("dangling").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir.Path("folder")));
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    const std::string no = dir.WriteFile("no", Bytes{'r', 'e', 'q', 'u', 'i', 'r', 'e', '-', 's', 'i', 'g',
                                                     'n', 'a', 't', 'u', 'r', 'e', '=', 'n', 'o', '\n'});
    EXPECT_FALSE(ReadPolicyFile(dir.Path("missing")).requireSignature);
    EXPECT_FALSE(ReadPolicyFile(no).requireSignature);
    for (const std::string name : {"dangling", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        const AdminPolicy policy = ReadPolicyFile(dir.Path(name));
        EXPECT_TRUE(policy.requireSignature);
        EXPECT_NE(policy.warning.find(dir.Path(name) + " cannot be read"), std::string::npos) << policy.warning;
    }
}

// The installed programs' keys folder is fixed by the install prefix they were built for, not
// found from where the program runs.
TEST(InstalledKeys, TheFolderIsTheInstallPrefixs) {
    const TrustSources sources = SystemTrustSources();
    EXPECT_EQ(sources.keysFolder, TOLVANE_EXPECTED_KEYS_FOLDER);
    EXPECT_EQ(sources.keysOwner, FileOwner::Machine);
}

TEST(InstalledKeys, CountOnlyWhereOnlyRootCanChangeThem) {
    if (geteuid() != 0) GTEST_SKIP() << "makes files of root's and of another user's";
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string text = DevelopmentPub();
    ASSERT_FALSE(text.empty());
    const auto folder = [&](const std::string& name) {
        std::string path = dir.Path(name);
        std::filesystem::create_directory(path);
        chmod(path.c_str(), 0755);
        dir.WriteFile(name + "/release.pub", Bytes(text.begin(), text.end()));
        chmod((path + "/release.pub").c_str(), 0644);
        return path;
    };
    const std::string good = folder("good");
    const std::string groupWritable = folder("group-writable");
    chmod(groupWritable.c_str(), 0775);
    const std::string usersFolder = folder("users-folder");
    ASSERT_EQ(chown(usersFolder.c_str(), 65534, 65534), 0);
    const std::string usersFile = folder("users-file");
    ASSERT_EQ(chown((usersFile + "/release.pub").c_str(), 65534, 65534), 0);
    const std::string writableFile = folder("writable-file");
    chmod((writableFile + "/release.pub").c_str(), 0666);
    const std::string linkedFile = folder("linked-file");
    std::filesystem::remove(linkedFile + "/release.pub");
    std::filesystem::create_symlink(good + "/release.pub", linkedFile + "/release.pub");
    std::filesystem::create_directory_symlink(good, dir.Path("linked-folder"));
    const std::string below = folder("user-above");
    std::filesystem::create_directory(below + "/keys");
    dir.WriteFile("user-above/keys/release.pub", Bytes(text.begin(), text.end()));
    ASSERT_EQ(chown(below.c_str(), 65534, 65534), 0);

    struct Case {
        std::string name;
        std::string folder;
        std::string warning;  // empty: the key counts
    };
    const std::vector<Case> cases = {
        {"root's, 0755 and 0644", good, ""},
        {"a group may write the folder", groupWritable, groupWritable + ": others than root can write to it"},
        {"a user owns the folder", usersFolder, usersFolder + ": it is not owned by root"},
        {"a user owns the key", usersFile, usersFile + "/release.pub: it is not owned by root"},
        {"anyone may write the key", writableFile, writableFile + "/release.pub: others than root can write to it"},
        {"the key is a link", linkedFile, linkedFile + "/release.pub: it is a symbolic link"},
        {"the folder is a link", dir.Path("linked-folder"), dir.Path("linked-folder") + ": it is a symbolic link"},
        {"a user owns a folder above", below + "/keys", below + " (above " + below + "/keys): it is not owned by root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustSources sources;
        sources.keysFolder = c.folder;
        std::string error;
        std::vector<std::string> warnings;
        const auto policy = MakeSignaturePolicy(sources, {}, false, error, warnings);
        ASSERT_TRUE(policy.has_value()) << error;
        if (c.warning.empty()) {
            EXPECT_EQ(policy->keys.size(), 1u);
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        EXPECT_TRUE(policy->keys.empty());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
}

}  // namespace
}  // namespace tolvane::unit
