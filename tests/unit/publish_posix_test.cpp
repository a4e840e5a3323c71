// The outbox and the credentials file on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/broker/credentials_file.h"
#include "cli/station/outbox.h"

namespace tolvane {
namespace {

class OnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvane-outbox-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    static std::string Text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string m_dir;
};

using Outbox = OnDisk;
using CredentialsFile = OnDisk;

TEST_F(Outbox, SendsFromWhereTheBrokerLastAcknowledgedAfterARestart) {
    std::string error;
    {
        auto outbox = cli::OpenOutbox(Path("o"), cli::OUTBOX_LIMIT_BYTES, error);
        ASSERT_TRUE(outbox) << error;
        for (const char* line : {"one", "two", "three"}) ASSERT_TRUE(outbox->Append(line, error)) << error;
        const auto lines = outbox->ReadFrom(0, 10);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].text, "two");
        outbox->Acknowledge(lines[0].end);
        EXPECT_FALSE(outbox->Persist());
        EXPECT_EQ(outbox->WaitingLines(), 2u);
    }
    auto again = cli::OpenOutbox(Path("o"), cli::OUTBOX_LIMIT_BYTES, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->WaitingLines(), 2u);
    const auto rest = again->ReadFrom(again->Acknowledged(), 10);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].text, "two");
    again->Acknowledge(rest[1].end);
    EXPECT_TRUE(again->Persist());  // everything acknowledged: emptied
    EXPECT_EQ(Text(Path("o")), "");
    ASSERT_TRUE(again->Append("four", error));
    EXPECT_EQ(again->ReadFrom(0, 10).at(0).text, "four");
}

// A crash in the middle of a line, or between emptying the file and writing the position.
TEST_F(Outbox, ACrashLosesNothingConfirmedAndSkipsNothing) {
    std::string error;
    {
        std::ofstream(Path("torn")) << "whole\nhalf a li";
        std::ofstream(Path("torn.sent")) << "tolvane-outbox-sent 0\n";
        auto outbox = cli::OpenOutbox(Path("torn"), cli::OUTBOX_LIMIT_BYTES, error);
        ASSERT_TRUE(outbox) << error;
        EXPECT_EQ(outbox->WaitingLines(), 1u);
        ASSERT_TRUE(outbox->Append("next", error));
        const auto lines = outbox->ReadFrom(0, 10);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].text, "next");
    }
    {
        std::ofstream(Path("emptied"));
        std::ofstream(Path("emptied.sent")) << "tolvane-outbox-sent 4096\n";
        auto outbox = cli::OpenOutbox(Path("emptied"), cli::OUTBOX_LIMIT_BYTES, error);
        ASSERT_TRUE(outbox) << error;
        EXPECT_EQ(outbox->Acknowledged(), 0u);
    }
    {
        // A position inside a line (never written so): sent again from the first.
        std::ofstream(Path("mid")) << "alpha\nbeta\n";
        std::ofstream(Path("mid.sent")) << "tolvane-outbox-sent 3\n";
        auto outbox = cli::OpenOutbox(Path("mid"), cli::OUTBOX_LIMIT_BYTES, error);
        ASSERT_TRUE(outbox) << error;
        EXPECT_EQ(outbox->Acknowledged(), 0u);
        EXPECT_EQ(outbox->WaitingLines(), 2u);
    }
}

TEST_F(Outbox, IsBoundedAndHeldByOneStation) {
    std::string error;
    auto outbox = cli::OpenOutbox(Path("o"), 20, error);
    ASSERT_TRUE(outbox) << error;
    ASSERT_TRUE(outbox->Append("0123456789", error));
    EXPECT_FALSE(outbox->Append("0123456789", error));
    EXPECT_NE(error.find("the outbox is full (1 records, 11 bytes not yet acknowledged"), std::string::npos) << error;
    outbox->Acknowledge(11);
    EXPECT_TRUE(outbox->Append("0123456789", error)) << error;
    EXPECT_FALSE(cli::OpenOutbox(Path("o"), 20, error));
    EXPECT_NE(error.find("another tolvane-flash is using this outbox"), std::string::npos) << error;
    std::filesystem::create_symlink(Path("o"), Path("link"));
    EXPECT_FALSE(cli::OpenOutbox(Path("link"), 20, error));
    EXPECT_EQ(error, Path("link") + ": is a symbolic link");
}

TEST_F(CredentialsFile, OnlyTheOwnersOwnFileIsRead) {
    std::ofstream(Path("cred")) << "username = u\npassword = pa55-on-disk\n";
    std::string error;
    struct Case {
        mode_t mode;
        bool accepted;
    };
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0620, false}}) {
        chmod(Path("cred").c_str(), c.mode);
        const auto credentials = broker::ReadCredentialsFile(Path("cred"), error);
        EXPECT_EQ(credentials.has_value(), c.accepted) << std::oct << c.mode;
        if (credentials) {
            EXPECT_EQ(credentials->password, "pa55-on-disk");
        } else {
            EXPECT_NE(error.find(Path("cred") + ": others may read or change it"), std::string::npos) << error;
            EXPECT_EQ(error.find("pa55"), std::string::npos);
        }
    }
    chmod(Path("cred").c_str(), 0600);
    std::filesystem::create_symlink(Path("cred"), Path("link"));
    EXPECT_FALSE(broker::ReadCredentialsFile(Path("link"), error));
    EXPECT_EQ(error, Path("link") + ": is a symbolic link");
    EXPECT_FALSE(broker::ReadCredentialsFile(m_dir, error));
    EXPECT_EQ(error, m_dir + ": is not a regular file");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(Path("cred").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(broker::ReadCredentialsFile(Path("cred"), error));
        EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tolvane
