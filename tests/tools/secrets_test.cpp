#include "secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "temp_dir.h"

using namespace tool;

TEST(Masker, TakesLongSecretsOutEverywhere) {
    Masker masker;
    masker.Add("geheim");
    masker.Add("geheimer");
    EXPECT_EQ(masker.Mask("pwd=geheimer} rtmps://u:geheim@host geheim"), "pwd=***} rtmps://u:***@host ***");
}

TEST(Masker, TakesShortSecretsOutOfOptionsOnly) {
    Masker masker;
    masker.Add("a");
    masker.Add("");
    EXPECT_EQ(masker.Mask("user=a,pwd=a,token=a,passphrase=a a pwd="), "user=a,pwd=***,token=***,passphrase=*** a pwd=");
}

TEST(Masker, TakesTheHttpFormOfCredentialsOut) {
    Masker masker;
    masker.AddCredentials("user", "geheim");
    EXPECT_EQ(masker.Mask("Authorization: Basic dXNlcjpnZWhlaW0="), "Authorization: Basic ***");
}

class SecretFile : public ::testing::Test {
  protected:
    std::string Make(const std::string &text, mode_t mode = 0600) {
        std::string path = m_dir.Write("secret", text);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    TempDir m_dir;
    std::vector<std::string> m_warnings;
};

TEST_F(SecretFile, FirstLine) {
    EXPECT_EQ(ReadSecretFile(Make("geheim wort\nmore"), m_warnings), "geheim wort");
    EXPECT_EQ(ReadSecretFile(Make("windows\r\n"), m_warnings), "windows");
    EXPECT_EQ(ReadSecretFile(Make("no newline"), m_warnings), "no newline");
    EXPECT_TRUE(m_warnings.empty());
}

TEST_F(SecretFile, CredentialsInBothForms) {
    for (const char *text : {"me:a:b\n", "me\na:b\n", "me\r\na:b\r\n", "me:a:b"}) {
        const Credentials credentials = ReadCredentialsFile(Make(text), m_warnings);
        EXPECT_EQ(credentials.user, "me") << text;
        EXPECT_EQ(credentials.password, "a:b") << text;
    }
}

TEST_F(SecretFile, WhatCannotBeReadIsAnError) {
    EXPECT_THROW(ReadSecretFile(m_dir.File("missing"), m_warnings), std::runtime_error);
    EXPECT_THROW(ReadSecretFile(Make(""), m_warnings), std::runtime_error);
    EXPECT_THROW(ReadSecretFile(Make("\nsecond"), m_warnings), std::runtime_error);
    EXPECT_THROW(ReadCredentialsFile(Make("only-a-user\n"), m_warnings), std::runtime_error);
}

TEST_F(SecretFile, ReadableByOthersIsWorthAWarning) {
    ReadSecretFile(Make("geheim", 0644), m_warnings);
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_NE(m_warnings[0].find("can be read by others"), std::string::npos);
}
