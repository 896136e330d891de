// The room key's derivation and the reading of secret files.
#include "chat/roomkey.h"
#include "chat/secretfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

TEST(RoomKey, IsScryptOfThePassphraseWithTheRoomSalt)
{
    // Worked out independently with another scrypt implementation.
    EXPECT_EQ(CChat::CRoomKey::Derive("correct horse").Hex(),
              "f2b694a905b006ca50f950a18bc27104b25a47dfa1d21104d625dded4ccadf85");
    EXPECT_EQ(CChat::CRoomKey::Derive("\xe5\x90\x88\xe8\xa8\x80\xe8\x91\x89").Hex(),
              "9dfd96c57e6b79cc800c7c3757924a01f8e99fc9beda76042224c856f7520f6f");
}

class SecretFile : public testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/palaver-secret-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        m_path = name;
    }
    void TearDown() override { std::remove(m_path.c_str()); }
    void Write(const std::string &text, mode_t mode)
    {
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(m_path.c_str(), mode), 0);
    }
    std::string Refusal()
    {
        try {
            CChat::ReadSecretFile(m_path);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return {};
    }
    std::string m_path;
};

TEST_F(SecretFile, TheFirstLineWithoutItsEnd)
{
    const struct
    {
        const char *text;
        const char *line;
    } cases[] = {
        {"hunter2\nsecond line\n", "hunter2"},
        {"hunter2\r\n", "hunter2"},
        {"no line end", "no line end"},
        {"  spaces are kept  \n", "  spaces are kept  "},
    };
    for (const auto &c : cases) {
        Write(c.text, 0600);
        EXPECT_EQ(CChat::ReadSecretFile(m_path), c.line) << c.text;
    }
}

TEST_F(SecretFile, RefusesWhatIsNotPrivateOrHasNoSecretAndNeverShowsTheContent)
{
    const struct
    {
        const char *text;
        mode_t mode;
    } cases[] = {
        {"topsecret\n", 0644},
        {"topsecret\n", 0640},
        {"topsecret\n", 0602},
        {"\ntopsecret\n", 0600},
        {"", 0600},
    };
    for (const auto &c : cases) {
        Write(c.text, c.mode);
        const std::string refusal = Refusal();
        EXPECT_NE(refusal.find(m_path), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("topsecret"), std::string::npos) << refusal;
    }
    EXPECT_NE(Refusal().find(m_path), std::string::npos);
    std::remove(m_path.c_str());
    EXPECT_NE(Refusal().find(m_path), std::string::npos);
    m_path = "/tmp";
    EXPECT_NE(Refusal().find("not a regular file"), std::string::npos);
}

} // namespace
